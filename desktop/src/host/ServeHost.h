// Host services of the loopback (serve) mode, and the dialog providers that
// work without a window of our own.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/EventHub.h"
#include "core/Platform.h"

namespace kvdesk {

// Windows in serve mode are browser pages. "main" always exists; another label
// exists while a page of that label listens to /events. Creating a window
// cannot open a browser, so it is announced instead: a line
//   Window <label> opened: http://127.0.0.1:PORT<url>?label=<label>&token=<token>
// on standard error (the address to open: the page takes the token from it),
// and the event "window-created" with {"label": ..., "url": "<url>?label=<label>"}
// to the "main" window's listeners (pages that already hold the token).
class ServeWindows : public WindowService {
 public:
  ServeWindows(EventHub& events, std::function<std::string()> base_url, std::function<std::string()> token = {});
  bool exists(const std::string& label) override;
  void focus(const std::string& label) override;
  void create(const WindowSpec& spec) override;
  void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  void close(const std::string& label) override;

 private:
  EventHub& events_;
  std::function<std::string()> base_url_;
  std::function<std::string()> token_;
};

// Dialog answers read from a file, for tests: each dialog takes the next line,
// a JSON value: null (cancelled), a path text, or an array of path texts. Each
// dialog is also described on standard error ("Dialog open: ..." / "Dialog
// save: ...") with its filters and default name. Set KV_DIALOG_ANSWERS to the
// file to use it.
class ScriptedDialogs : public DialogService {
 public:
  explicit ScriptedDialogs(std::filesystem::path answers);
  std::optional<std::vector<std::string>> open_files(const std::vector<DialogFilter>& filters, bool multiple) override;
  std::optional<std::string> save_file(const std::vector<DialogFilter>& filters,
                                       const std::string& default_name) override;

 private:
  nlohmann::json next();
  std::filesystem::path file_;
  std::mutex mutex_;
  std::size_t used_ = 0;
};

// Fixed dialog answers from the environment, for browser tests:
// KV_DIALOG_OPEN_FILE (the single-file open dialog), KV_DIALOG_OPEN_FILES (the
// multi-file open dialog, paths separated by ':') and KV_DIALOG_SAVE_FILE (both
// save dialogs). An unset variable means the user cancelled. Each dialog is
// described on standard error as with ScriptedDialogs.
class EnvDialogs : public DialogService {
 public:
  static bool configured();
  std::optional<std::vector<std::string>> open_files(const std::vector<DialogFilter>& filters, bool multiple) override;
  std::optional<std::string> save_file(const std::vector<DialogFilter>& filters,
                                       const std::string& default_name) override;
};

// Chooses the dialog provider that the environment asks for (KV_DIALOG_ANSWERS,
// then the KV_DIALOG_* answers); nullptr when it asks for none.
std::unique_ptr<DialogService> dialogs_from_environment();

// No display and no scripted answers: dialogs fail with a clear text.
class NoDialogs : public DialogService {
 public:
  std::optional<std::vector<std::string>> open_files(const std::vector<DialogFilter>&, bool) override;
  std::optional<std::string> save_file(const std::vector<DialogFilter>&, const std::string&) override;
};

std::string describe_filters(const std::vector<DialogFilter>& filters);

}  // namespace kvdesk
