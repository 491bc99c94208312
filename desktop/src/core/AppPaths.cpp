/*
 * Resolves folders from environment variables first, then from the user's home, and touches the
 * disk only to read the account database and user-dirs.dirs. The accessors build on xdg(), which
 * falls back to home(), and home() throws when neither HOME nor the account entry gives an
 * absolute path. The environment is read through env_, so a caller can supply its own lookup.
 * Results are not cached, so each call sees the current environment.
 */
#include "core/AppPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/CommandError.h"

namespace kvdesk {

// An empty lookup is replaced by getenv, so the other methods can call env_ without testing it.
AppPaths::AppPaths(std::string identifier, EnvLookup env) : identifier_(std::move(identifier)), env_(std::move(env)) {
  if (!env_) {
    env_ = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (!value) return std::nullopt;
      return std::string(value);
    };
  }
}

fs::path AppPaths::home() const {
  if (auto h = env_("HOME"); h && !h->empty() && fs::path(*h).is_absolute()) return fs::path(*h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // pw_dir points into buffer, so the path must be copied out before the function returns. A
  // successful call can still leave found null when the user has no entry.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  throw CommandError(kUnknownPath);
}

fs::path AppPaths::xdg(const char* variable, const char* fallback_under_home) const {
  // The XDG rules ignore relative values.
  if (auto v = env_(variable); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  // home() is called only here, so an absolute XDG variable works even without a home folder.
  return home() / fallback_under_home;
}

fs::path AppPaths::data_dir() const { return xdg("XDG_DATA_HOME", ".local/share") / identifier_; }

fs::path AppPaths::local_data_dir() const { return xdg("XDG_DATA_HOME", ".local/share") / identifier_; }

fs::path AppPaths::webview_data_dir() const { return data_dir() / "webview"; }

fs::path AppPaths::webview_cache_dir() const { return xdg("XDG_CACHE_HOME", ".cache") / identifier_ / "webview"; }

fs::path AppPaths::downloads_dir() const {
  // Fetched first because both "$HOME" entries and the default need it; without a home this throws
  // even if the file names an absolute folder.
  const fs::path home_dir = home();
  // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
  std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  // If the file is missing, the first getline fails and the default below applies. An unusable
  // entry is skipped and the search goes on.
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    fs::path resolved;
    if (value.rfind("$HOME", 0) == 0) {
      // Leading slashes must go, because joining home_dir with "/Downloads" would drop home_dir.
      // "$HOME/Downloads" becomes "/Downloads", then "Downloads", and resolves under the home
      // folder.
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
      resolved = rest.empty() ? home_dir : home_dir / rest;
    } else if (!value.empty() && value.front() == '/') {
      resolved = value;
    } else {
      continue;
    }
    // A Downloads entry equal to the home folder means "not set".
    if (resolved.lexically_normal() != home_dir.lexically_normal()) return resolved;
  }
  return home_dir / "Downloads";
}

}  // namespace kvdesk
