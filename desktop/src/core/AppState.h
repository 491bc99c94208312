// The shared application state that the shell manages for the commands.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kvdesk {

// Each field has its own mutex, held for one read or one write only; no code
// path holds two of them.
class AppState {
 public:
  void set_session_path(std::optional<std::string> path) {
    std::lock_guard lock(session_path_mutex_);
    session_path_ = std::move(path);
  }
  std::optional<std::string> session_path() const {
    std::lock_guard lock(session_path_mutex_);
    return session_path_;
  }
  void set_session_duration(std::optional<double> seconds) {
    std::lock_guard lock(session_duration_mutex_);
    session_duration_ = seconds;
  }
  std::optional<double> session_duration() const {
    std::lock_guard lock(session_duration_mutex_);
    return session_duration_;
  }

  // The account that signed in this run (a successful password check), or the
  // remembered account restored at start-up. Required to replace an account or
  // to wipe the accounts.
  void set_signed_in(std::optional<std::string> email) {
    std::lock_guard lock(signed_in_mutex_);
    signed_in_ = std::move(email);
  }
  std::optional<std::string> signed_in() const {
    std::lock_guard lock(signed_in_mutex_);
    return signed_in_;
  }

  // Accounts whose password was given this run: signed in with it, or created
  // or replaced with it. Only these may be remembered for the next start.
  void add_proven(const std::string& email) {
    std::lock_guard lock(proven_mutex_);
    proven_.insert(email);
  }
  bool proven(const std::string& email) const {
    std::lock_guard lock(proven_mutex_);
    return proven_.count(email) != 0;
  }
  void clear_proven() {
    std::lock_guard lock(proven_mutex_);
    proven_.clear();
  }

 private:
  mutable std::mutex session_path_mutex_;
  std::optional<std::string> session_path_;
  mutable std::mutex session_duration_mutex_;
  std::optional<double> session_duration_;
  mutable std::mutex signed_in_mutex_;
  std::optional<std::string> signed_in_;
  mutable std::mutex proven_mutex_;
  std::set<std::string> proven_;
};

}  // namespace kvdesk
