// Running work on the GLib main loop's thread (where GTK and WebKit live) from
// a command's worker thread, and waiting for its result.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include "core/CommandError.h"

namespace kvdesk {

// Set while the main loop runs; work posted after it ended fails instead of
// waiting forever.
std::atomic<bool>& main_loop_running();

// Queues fn on the main loop without waiting.
void post_to_main(std::function<void()> fn);

template <class F>
auto run_on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  if (!main_loop_running().load()) throw CommandError("The application is shutting down");
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  post_to_main([task] { (*task)(); });
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!main_loop_running().load()) throw CommandError("The application is shutting down");
  }
  return future.get();
}

}  // namespace kvdesk
