// Self-update from a signed release manifest.
//
// The manifest (JSON) names the newest version and, per platform, the package
// URL and its minisign signature:
//   {"version":"1.0.2","notes":"...","pub_date":"...",
//    "platforms":{"linux-x86_64":{"url":"https://.../app.tar.gz","signature":"..."}}}
// (a top-level "url" and "signature" are accepted too). Only a version newer
// than the running one is offered or installed. A package is downloaded whole,
// its signature is verified against the configured public key BEFORE anything
// is unpacked, the version its signature covers (trusted comment
// "version:x.y.z") must be the manifest's and newer than the running one, then the tar archive (gzip or plain) is
// unpacked into a staging folder inside the install folder (regular files and folders only, no absolute names, no "..",
// no links) and each file is renamed into place.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/Config.h"

namespace kvdesk {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  using Fetch = std::function<std::string(const std::string& url, std::uint64_t max_bytes)>;

  Updater(UpdaterSettings settings, std::string current_version, std::filesystem::path install_dir);

  // Answers the newer release, or nullopt when the running version is current.
  // Failures throw CommandError.
  std::optional<UpdateInfo> check();
  // Downloads, verifies and installs. Throws CommandError; on failure nothing in
  // the install folder has changed.
  void install(const UpdateInfo& update);

  // The release found by the last check (held for installing).
  std::optional<UpdateInfo> held() const;

  const std::filesystem::path& install_dir() const { return install_dir_; }
  // Replaces the downloader (tests); the default speaks HTTP and HTTPS.
  void set_fetch(Fetch f) { fetch_ = std::move(f); }

  static std::string http_get(const std::string& url, std::uint64_t max_bytes);

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  std::filesystem::path install_dir_;
  Fetch fetch_;
  mutable std::mutex mutex_;
  std::optional<UpdateInfo> held_;
  std::mutex install_mutex_;
};

// The version named by a signature's trusted comment: the field
// "version:<x.y.z>" among its tab- or blank-separated fields ("" when there is
// none). The packaging step (scripts/package-update.sh) writes it.
std::string signed_version(const std::string& trusted_comment);

// Refuses (CommandError) a package whose signed version is missing, differs
// from the version the manifest offers, or is not newer than the running one.
void check_signed_version(const std::string& trusted_comment, const std::string& offered, const std::string& current);

// Unpacks a tar archive (gzip or plain) into `folder` (which must exist),
// refusing anything but regular files and folders with relative names inside
// it. Throws CommandError.
void unpack_tar_safely(const std::string& archive, const std::filesystem::path& folder);

}  // namespace kvdesk
