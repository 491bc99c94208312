// The folders the backend writes to, mapped to their XDG places on Linux.
//
//   application data folder        $XDG_DATA_HOME/<identifier>   (default ~/.local/share)
//   local application data folder  $XDG_DATA_HOME/<identifier>   (Linux has one data place)
//   Downloads                      XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads
//   web view storage               <application data folder>/webview (private to the host)
//
// Nothing is created here; every accessor throws CommandError with the path
// service's text when the place cannot be resolved (no home folder).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kvdesk {

namespace fs = std::filesystem;

class AppPaths {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const char*)>;

  explicit AppPaths(std::string identifier, EnvLookup env = {});

  fs::path data_dir() const;
  fs::path local_data_dir() const;
  fs::path downloads_dir() const;
  fs::path webview_data_dir() const;
  fs::path webview_cache_dir() const;
  const std::string& identifier() const { return identifier_; }

  // The path service's failure text.
  static constexpr const char* kUnknownPath = "unknown path";

 private:
  fs::path home() const;
  fs::path xdg(const char* variable, const char* fallback_under_home) const;

  std::string identifier_;
  EnvLookup env_;
};

}  // namespace kvdesk
