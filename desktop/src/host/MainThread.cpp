#include "host/MainThread.h"

namespace kvdesk {

std::atomic<bool>& main_loop_running() {
  static std::atomic<bool> running{false};
  return running;
}

void post_to_main(std::function<void()> fn) {
  // Always through a source of the default context: g_main_context_invoke would
  // run the work right here when the main thread happens not to hold the
  // context, and GTK and WebKit must only ever run on the main thread.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace kvdesk
