/*
 * Keeps listeners by id and passes each event to those subscribed under its label, in order of
 * subscription.
 */
#include "core/EventHub.h"

#include <vector>

namespace kvdesk {

std::uint64_t EventHub::subscribe(const std::string& label, Listener listener) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_++;
  entries_.emplace(id, Entry{label, std::move(listener)});
  return id;
}

void EventHub::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool EventHub::has_subscribers(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, e] : entries_) {
    if (e.label == label) return true;
  }
  return false;
}

std::size_t EventHub::emit(const std::string& label, const std::string& event, const nlohmann::json& payload) const {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_) {
      if (e.label == label) targets.push_back(e.listener);
    }
  }
  // Called on copies after the lock is released, so a listener may subscribe, unsubscribe or emit
  // without deadlock. One unsubscribed meanwhile can still receive this event.
  for (auto& l : targets) l(event, payload);
  return targets.size();
}

}  // namespace kvdesk
