// Events from the backend to windows, addressed by window label. The native
// host and the loopback transport subscribe per window; commands only emit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kvdesk {

class EventHub {
 public:
  using Listener = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  std::uint64_t subscribe(const std::string& label, Listener listener);
  void unsubscribe(std::uint64_t id);
  bool has_subscribers(const std::string& label) const;
  // Delivers to every subscriber of the label; answers how many received it.
  std::size_t emit(const std::string& label, const std::string& event, const nlohmann::json& payload) const;

 private:
  struct Entry {
    std::string label;
    Listener listener;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace kvdesk
