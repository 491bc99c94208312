#include "LibraryThread.h"

namespace kvdesk::analysis {

LibraryThread& LibraryThread::instance() {
  // Never destroyed: the thread may still wait for the library when the
  // process ends, and joining it then would hold up the exit.
  static LibraryThread* const thread = new LibraryThread();
  return *thread;
}

LibraryThread::LibraryThread() : thread_([this] { loop(); }) { thread_.detach(); }

std::future<int> LibraryThread::post(std::function<int()> work) {
  std::packaged_task<int()> task(std::move(work));
  std::future<int> result = task.get_future();
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return result;
}

void LibraryThread::loop() {
  while (true) {
    std::packaged_task<int()> task;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace kvdesk::analysis
