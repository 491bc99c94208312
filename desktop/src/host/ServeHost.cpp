/*
 * Provides windows and file dialogs without any native interface. A window here is a page
 * subscribed to events under its label, so the event hub is the only record of which ones are
 * open, and window operations become events or lines on stderr. Dialogs are answered from a file
 * of prepared answers or from environment variables; dialogs_from_environment chooses between
 * them, and both log each request before answering it.
 */
#include "host/ServeHost.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/CommandError.h"

namespace kvdesk {

ServeWindows::ServeWindows(EventHub& events, std::function<std::string()> base_url, std::function<std::string()> token)
    : events_(events), base_url_(std::move(base_url)), token_(std::move(token)) {}

// "main" exists even while no page listens; other labels exist only as long as they have a
// subscriber.
bool ServeWindows::exists(const std::string& label) { return label == "main" || events_.has_subscribers(label); }

void ServeWindows::focus(const std::string&) {}

void ServeWindows::create(const WindowSpec& spec) {
  // "/report" becomes "/report?label=report", and "/report?id=3" becomes
  // "/report?id=3&label=report".
  const std::string url = spec.url + (spec.url.find('?') == std::string::npos ? "?" : "&") + "label=" + spec.label;
  const std::string token = token_ ? token_() : std::string();
  std::fprintf(stderr, "Window %s opened: %s%s%s\n", spec.label.c_str(), base_url_().c_str(), url.c_str(),
               token.empty() ? "" : ("&token=" + token).c_str());
  std::fflush(stderr);
  events_.emit("main", "window-created", {{"label", spec.label}, {"url", url}, {"title", spec.title}});
}

void ServeWindows::emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  // No receiver means no such window. This holds for "main" too, which can pass exists() and still
  // fail here.
  if (events_.emit(label, event, payload) == 0) throw CommandError("window not found: " + label);
}

// Only asks the page to close. The number of receivers is ignored, so an unknown label is no
// error.
void ServeWindows::close(const std::string& label) { events_.emit(label, "window-close-requested", nullptr); }

// Two filters come out as "Video:mp4,mov; Audio:wav".
std::string describe_filters(const std::vector<DialogFilter>& filters) {
  std::string out;
  for (const auto& f : filters) {
    if (!out.empty()) out += "; ";
    out += f.name + ":";
    for (std::size_t i = 0; i < f.extensions.size(); ++i) out += (i ? "," : "") + f.extensions[i];
  }
  return out;
}

ScriptedDialogs::ScriptedDialogs(std::filesystem::path answers) : file_(std::move(answers)) {}

// Reads the file from the start on each call and takes the first answer not yet used, so lines
// appended while the program runs are found. Open and save dialogs draw on the same sequence, and
// the lines must follow the order in which the dialogs appear.
nlohmann::json ScriptedDialogs::next() {
  std::lock_guard lock(mutex_);
  std::ifstream in(file_);
  std::string line;
  std::size_t index = 0;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // With used_ at 1, the first non-blank line compares 0 and is passed over, the second compares
    // 1 and is taken. Blank lines do not count.
    if (index++ == used_) {
      // Counted before parsing, so a malformed line is reported once and the next call moves on.
      ++used_;
      try {
        return nlohmann::json::parse(line);
      } catch (const std::exception& e) {
        throw CommandError(std::string("Scripted dialog answer is not JSON: ") + e.what());
      }
    }
  }
  // A file that cannot be opened ends here as well, since it yields no lines.
  throw CommandError("No scripted dialog answer left");
}

std::optional<std::vector<std::string>> ScriptedDialogs::open_files(const std::vector<DialogFilter>& filters,
                                                                    bool multiple) {
  std::fprintf(stderr, "Dialog open: filters=%s multiple=%s\n", describe_filters(filters).c_str(),
               multiple ? "true" : "false");
  std::fflush(stderr);
  auto a = next();
  // A null answer plays the part of a cancelled dialog.
  if (a.is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (a.is_string())
    out.push_back(a.get<std::string>());
  else if (a.is_array())
    out = a.get<std::vector<std::string>>();
  else
    throw CommandError("Scripted dialog answer must be null, a path or a list of paths");
  return out;
}

std::optional<std::string> ScriptedDialogs::save_file(const std::vector<DialogFilter>& filters,
                                                      const std::string& default_name) {
  std::fprintf(stderr, "Dialog save: filters=%s default=%s\n", describe_filters(filters).c_str(), default_name.c_str());
  std::fflush(stderr);
  auto a = next();
  if (a.is_null()) return std::nullopt;
  if (!a.is_string()) throw CommandError("Scripted dialog answer must be null or a path");
  return a.get<std::string>();
}

bool EnvDialogs::configured() {
  for (const char* name : {"KV_DIALOG_OPEN_FILE", "KV_DIALOG_OPEN_FILES", "KV_DIALOG_SAVE_FILE"}) {
    // A variable that is set but empty counts too; its dialog then answers as cancelled.
    if (std::getenv(name)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> EnvDialogs::open_files(const std::vector<DialogFilter>& filters,
                                                               bool multiple) {
  std::fprintf(stderr, "Dialog open: filters=%s multiple=%s\n", describe_filters(filters).c_str(),
               multiple ? "true" : "false");
  std::fflush(stderr);
  const char* value = std::getenv(multiple ? "KV_DIALOG_OPEN_FILES" : "KV_DIALOG_OPEN_FILE");
  if (!value || !*value) return std::nullopt;
  std::vector<std::string> out;
  if (!multiple) {
    out.emplace_back(value);
    return out;
  }
  std::string all = value;
  std::size_t start = 0;
  // Splits at colons and drops empty parts: "/a.mp4::/b.mp4" gives two paths, and ":" alone gives
  // none and ends as a cancel. A path containing a colon cannot be expressed in the list.
  while (start <= all.size()) {
    auto end = all.find(':', start);
    std::string part = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) out.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> EnvDialogs::save_file(const std::vector<DialogFilter>& filters,
                                                 const std::string& default_name) {
  std::fprintf(stderr, "Dialog save: filters=%s default=%s\n", describe_filters(filters).c_str(), default_name.c_str());
  std::fflush(stderr);
  const char* value = std::getenv("KV_DIALOG_SAVE_FILE");
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The answer file wins over the single variables. With nothing set the result is nullptr, which
// leaves the choice to the caller.
std::unique_ptr<DialogService> dialogs_from_environment() {
  if (const char* answers = std::getenv("KV_DIALOG_ANSWERS"); answers && *answers)
    return std::make_unique<ScriptedDialogs>(answers);
  if (EnvDialogs::configured()) return std::make_unique<EnvDialogs>();
  return nullptr;
}

std::optional<std::vector<std::string>> NoDialogs::open_files(const std::vector<DialogFilter>&, bool) {
  // An error rather than nullopt, which callers would take for a cancelled dialog.
  throw CommandError("File dialogs need a display, and none is available");
}

std::optional<std::string> NoDialogs::save_file(const std::vector<DialogFilter>&, const std::string&) {
  throw CommandError("File dialogs need a display, and none is available");
}

}  // namespace kvdesk
