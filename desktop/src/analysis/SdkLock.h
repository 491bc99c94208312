// The SDK lock: one process-wide lock that serialises the live-frame,
// recording and video-analysis commands. Waiters are served in arrival order,
// so a steady stream of live frames cannot starve a recording or an analysis.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kvdesk::analysis {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    const std::uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace kvdesk::analysis
