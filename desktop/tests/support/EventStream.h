// Test support: listens to the server-sent events of one window label.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "support/ServedApp.h"

namespace kvtest {

// Collects what a window label's event stream sends into one growing string that tests can search.
// The constructor starts a thread that holds the request open and appends each chunk under the
// mutex, while wait_for polls the same string. Once the stop flag is set, the receiver returns
// false at the next chunk, which ends the request so the destructor can join.
class EventStream {
 public:
  EventStream(const ServedApp& app, const std::string& label) {
    const std::string path = "/events?label=" + label + "&token=" + app.token();
    const int port = app.port();
    thread_ = std::thread([this, path, port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      c.Get(path.c_str(), [this](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        text_.append(data, n);
        return !stop_.load();
      });
    });
    // Waits up to 5 seconds for the stream's opening comment line, so that events a test triggers
    // next come after the connection.
    wait_for(": connected");
  }
  ~EventStream() {
    stop_ = true;
    thread_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool wait_for(const std::string& s, int timeout_ms = 5000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      // Searches everything received since construction, so text that arrived before the call also
      // counts.
      if (text().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvtest
