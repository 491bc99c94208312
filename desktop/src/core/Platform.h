// What the commands ask of the host: windows, native dialogs and the process.
// The native GTK host and the loopback (serve) host each provide these; the
// commands never know which one is behind them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvdesk {

struct WindowSpec {
  std::string label;
  std::string url;  // a route of the front-end, e.g. "/" or "/report"
  std::string title;
  int width = 1200;
  int height = 800;
};

// Window operations. Every failure throws CommandError with the window
// service's text.
class WindowService {
 public:
  virtual ~WindowService() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void create(const WindowSpec& spec) = 0;
  // Sends an event to one window only.
  virtual void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
  virtual void close(const std::string& label) = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

// Native open and save dialogs; they block the calling worker until closed.
// nullopt means the user cancelled. Failures throw CommandError.
class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual std::optional<std::vector<std::string>> open_files(const std::vector<DialogFilter>& filters,
                                                             bool multiple) = 0;
  virtual std::optional<std::string> save_file(const std::vector<DialogFilter>& filters,
                                               const std::string& default_name) = 0;
};

// Process services: restart the program (after the current answer went out).
class ProcessService {
 public:
  virtual ~ProcessService() = default;
  virtual void relaunch() = 0;
};

}  // namespace kvdesk
