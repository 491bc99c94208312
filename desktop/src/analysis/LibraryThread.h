// The library thread: one long-lived thread on which the library object is
// created and initialised. Initialising waits for the library mutex, which a
// running video holds for its whole length; on this thread that wait blocks
// neither the window's event loop nor a command worker's neighbours.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kvdesk::analysis {

class LibraryThread {
 public:
  // The process's library thread, started on first use. Throws
  // std::system_error when the thread cannot be created.
  static LibraryThread& instance();

  // Queues work on the thread; the future gets its result, or a broken
  // promise when the thread ends before running it.
  std::future<int> post(std::function<int()> work);

 private:
  LibraryThread();
  void loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<int()>> queue_;
  std::thread thread_;
};

}  // namespace kvdesk::analysis
