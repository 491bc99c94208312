/*
 * Finds, downloads and installs a newer release. check() asks the endpoints in order and keeps a
 * newer release in held_; install() takes an UpdateInfo from its caller, fetches the package,
 * verifies its signature and signed version, and only then unpacks it into a staging folder and
 * renames the files into place. Both download through fetch_, so a replaced downloader serves
 * manifests and packages alike. mutex_ guards held_, while install_mutex_ lets one install run at
 * a time.
 */
#include "core/Updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/CommandError.h"
#include "core/Files.h"
#include "core/Minisign.h"
#include "core/Version.h"

namespace kvdesk {

namespace fs = std::filesystem;

Updater::Updater(UpdaterSettings settings, std::string current_version, fs::path install_dir)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      install_dir_(std::move(install_dir)) {
  // set_fetch replaces this without taking a lock, so it belongs before any check() or install()
  // that may run on another thread.
  fetch_ = &Updater::http_get;
}

// Collects the body through a callback that counts the bytes as they arrive, so the limit holds
// whatever length the server announces.
std::string Updater::http_get(const std::string& url, std::uint64_t max_bytes) {
  // Split "scheme://host[:port]/path".
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw CommandError("Invalid update URL: " + url);
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") throw CommandError("Unsupported update URL scheme: " + scheme);
  auto path_start = url.find('/', scheme_end + 3);
  // When the URL has no path, path_start is npos: the origin is then the whole text and the path
  // becomes "/".
  const std::string origin = url.substr(0, path_start);
  const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

  httplib::Client client(origin);
  client.set_follow_location(true);
  client.set_connection_timeout(15, 0);
  client.set_read_timeout(60, 0);
  client.enable_server_certificate_verification(true);
  std::string body;
  bool too_large = false;
  auto res = client.Get(path, [&](const char* data, std::size_t n) {
    if (body.size() + n > max_bytes) {
      too_large = true;
      // Returning false makes httplib abort the transfer, so an oversized body is never held in
      // full.
      return false;
    }
    body.append(data, n);
    return true;
  });
  // This test has to come before the one on res: an aborted transfer also leaves res without a
  // response, and the error would wrongly speak of an unreachable server.
  if (too_large) throw CommandError("Update download is larger than allowed");
  if (!res) throw CommandError("Could not reach the update server: " + httplib::to_string(res.error()));
  if (res->status != 200) throw CommandError("Update server answered HTTP " + std::to_string(res->status));
  return body;
}

// The first endpoint that delivers a text decides the outcome. Only a failed fetch moves on to the
// next one; a malformed manifest ends the check with an error. When every fetch fails, the last
// error is the one reported.
std::optional<UpdateInfo> Updater::check() {
  if (settings_.endpoints.empty()) throw CommandError("No update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    std::string text;
    try {
      // A manifest may take up to 1 << 20 bytes, which is 1 MiB.
      text = fetch_(endpoint, 1 << 20);
    } catch (const CommandError& e) {
      last_error = e.what();
      continue;
    }
    nlohmann::json m;
    try {
      m = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      throw CommandError(std::string("Invalid update manifest: ") + e.what());
    }
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
      throw CommandError("Invalid update manifest: no version");
    UpdateInfo info;
    info.version = m["version"].get<std::string>();
    if (!info.version.empty() && (info.version[0] == 'v' || info.version[0] == 'V')) info.version.erase(0, 1);
    info.current_version = current_version_;
    info.date = m.value("pub_date", "");
    info.body = m.value("notes", "");
    const nlohmann::json* entry = nullptr;
    // The entry for this platform wins; the top-level "url" is used only when there is no such
    // entry.
    if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(settings_.target))
      entry = &m["platforms"][settings_.target];
    else if (m.contains("url"))
      entry = &m;
    if (!entry || !entry->is_object() || !entry->contains("url") || !entry->contains("signature") ||
        !(*entry)["url"].is_string() || !(*entry)["signature"].is_string())
      throw CommandError("Invalid update manifest: no package for " + settings_.target);
    info.url = (*entry)["url"].get<std::string>();
    info.signature = (*entry)["signature"].get<std::string>();
    int order;
    try {
      order = compare_versions(info.version, current_version_);
    } catch (const std::invalid_argument& e) {
      throw CommandError(std::string("Invalid update manifest: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    // An equal or older version also clears a release held from an earlier check, so held() does
    // not go on offering it.
    if (order <= 0) {
      held_.reset();
      return std::nullopt;
    }
    held_ = info;
    return info;
  }
  throw CommandError(last_error);
}

// Takes the first field that starts with the 8 characters "version:". For
// "timestamp:1<tab>version:1.2.3" the first field ends at 11, the next starts at 12 and the answer
// is "1.2.3". An empty value looks the same as a missing field.
std::string signed_version(const std::string& trusted_comment) {
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of("\t ", start);
    if (end == std::string::npos) end = trusted_comment.size();
    const std::string field = trusted_comment.substr(start, end - start);
    if (field.rfind("version:", 0) == 0) return field.substr(8);
    start = end + 1;
  }
  return {};
}

void check_signed_version(const std::string& trusted_comment, const std::string& offered, const std::string& current) {
  const std::string version = signed_version(trusted_comment);
  if (version.empty()) throw CommandError("Update refused: the signature does not name the package's version");
  int same, newer;
  try {
    // Versions are compared by value and not as text, so a signed "1.2" matches an offered
    // "1.2.0".
    same = compare_versions(version, offered);
    newer = compare_versions(version, current);
  } catch (const std::invalid_argument&) {
    throw CommandError("Update refused: the signed version \"" + version + "\" is not a version");
  }
  if (same != 0) throw CommandError("Update refused: the package is signed as version " + version + ", not " + offered);
  if (newer <= 0) throw CommandError("Update refused: the signed version " + version + " is not newer than " + current);
}

std::optional<UpdateInfo> Updater::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Reads the archive entry by entry, holding each file's content in memory before writing it. A
// refusal part-way leaves the earlier entries in the folder, so the caller has to discard it;
// install() does so with its staging folder.
void unpack_tar_safely(const std::string& bytes, const fs::path& folder) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_none(a);
  archive_read_support_format_tar(a);
  // Frees the reader on every way out, including the throws below.
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw CommandError(std::string("Update package is not a tar archive: ") + archive_error_string(a));
  archive_entry* entry = nullptr;
  int files = 0;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) throw CommandError(std::string("Update package is damaged: ") + archive_error_string(a));
    const char* raw = archive_entry_pathname(entry);
    // Normalising first brings hidden climbs to the front: "a/../../b" becomes "../b" and is
    // refused by its first part. An entry for the top folder itself, "./", becomes "." and is
    // refused too, so a package must not contain one.
    fs::path name = raw ? fs::path(raw).lexically_normal() : fs::path();
    if (name.empty() || name.is_absolute() || *name.begin() == ".." || name == ".")
      throw CommandError("Update package holds an unsafe name: " + std::string(raw ? raw : ""));
    for (const auto& part : name) {
      if (part == "..") throw CommandError("Update package holds an unsafe name: " + std::string(raw));
    }
    const auto type = archive_entry_filetype(entry);
    const fs::path target = folder / name;
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) throw CommandError(ec.message());
      continue;
    }
    if (type != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      throw CommandError("Update package holds something other than files: " + std::string(raw));
    std::error_code ec;
    // Archives need not list a folder before its files, and write_file_atomic does not create
    // folders.
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw CommandError(ec.message());
    std::string content;
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
      int rr = archive_read_data_block(a, &block, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK) throw CommandError(std::string("Update package is damaged: ") + archive_error_string(a));
      // A block that starts beyond the current end follows a hole in a sparse file. The resize
      // fills the hole with zeros: with 100 bytes read and the next block at 4096, 3996 zeros go
      // in between.
      if (static_cast<std::size_t>(offset) > content.size()) content.resize(static_cast<std::size_t>(offset));
      content.append(static_cast<const char*>(block), size);
    }
    // Only the execute bits of the stored mode count: 0750 becomes 0755 and 0640 becomes 0644,
    // while set-user-id and similar bits are dropped.
    const unsigned mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    write_file_atomic(target, content, mode);
    ++files;
  }
  if (files == 0) throw CommandError("Update package is empty");
}

// Holds install_mutex_ throughout but takes mutex_ only at the end, so held() and check() are not
// blocked during a long download. Code that needs both locks must take them in this order.
void Updater::install(const UpdateInfo& update) {
  std::lock_guard install_lock(install_mutex_);
  int order;
  try {
    // The caller supplies the UpdateInfo, so its version is compared again here, before anything
    // is downloaded.
    order = compare_versions(update.version, current_version_);
  } catch (const std::invalid_argument& e) {
    throw CommandError(std::string("Update refused: ") + e.what());
  }
  if (order <= 0)
    throw CommandError("Update refused: version " + update.version + " is not newer than " + current_version_);

  const std::string package = fetch_(update.url, settings_.max_package_bytes);
  // Nothing of the package is looked at before its signature verifies.
  const std::string trusted = verify_minisign(package, update.signature, settings_.pubkey);
  // The manifest is not signed: its version only says what to expect. The
  // version that counts is the one the signature covers, so an old package
  // offered under a new number is refused.
  check_signed_version(trusted, update.version, current_version_);

  std::error_code ec;
  if (!fs::is_directory(install_dir_, ec)) throw CommandError("Install folder not found: " + install_dir_.string());
  // Staging inside the install folder normally keeps both on one filesystem, which rename needs.
  // mkdtemp overwrites the X characters in place, hence the writable, NUL-terminated copy of the
  // pattern.
  std::string pattern = (install_dir_ / ".update-staging-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw CommandError(system_error_text(errno));
  const fs::path staging(name.data());
  // Removes the staging folder after success and after any throw below. The error code overload
  // keeps remove_all from throwing a filesystem error out of the destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{staging};

  unpack_tar_safely(package, staging);

  // Move every file into place; each rename is atomic.
  std::vector<fs::path> files;
  // The list is complete before the first rename, because moving files out of a tree while
  // iterating over it could disturb the walk.
  for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(staging));
  }
  for (const auto& rel : files) {
    const fs::path dest = install_dir_ / rel;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) throw CommandError(ec.message());
    fs::rename(staging / rel, dest, ec);
    if (ec) throw CommandError(ec.message());
  }
  // Reached only when every rename succeeded; after a failure the release stays held and can be
  // tried again.
  std::lock_guard lock(mutex_);
  held_.reset();
}

}  // namespace kvdesk
