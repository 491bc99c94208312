// The one rule every path argument from the front-end passes.
//
// A path is permitted when it is absolute and, after resolving "." and ".." and
// every symbolic link, it lies inside an application folder, inside a folder
// the backend created this run, or names a file the user picked in a dialog or
// the backend itself created this run. Denied places (the account files, the
// web view's private storage) are refused even inside an application folder.
// Anything else fails with "Path not permitted".
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvdesk {

namespace fs = std::filesystem;

class PathPolicy {
 public:
  static constexpr const char* kNotPermitted = "Path not permitted";

  // A whole folder tree that is always permitted (application folders).
  void add_root(const fs::path& folder);
  // A file or folder tree that stays refused even inside a root.
  void deny(const fs::path& path);
  // Refuses every entry of `folder` whose name starts with `prefix`.
  void deny_name_prefix(const fs::path& folder, const std::string& prefix);
  // A single file the user picked in a dialog, or that the backend created.
  void grant_file(const fs::path& file);
  // A folder the backend created this run; everything inside it is permitted.
  void grant_tree(const fs::path& folder);

  // Returns the absolute, normalised path when permitted; otherwise throws
  // CommandError("Path not permitted").
  fs::path check(std::string_view path) const;
  bool permitted(std::string_view path) const;

  // Checks a folder argument (for example a custom output folder) the same way.
  fs::path check_folder(std::string_view path) const { return check(path); }

 private:
  struct Entry {
    fs::path lexical;
    fs::path resolved;  // empty when it could not be resolved when added
  };
  static Entry make_entry(const fs::path& p);
  static fs::path resolve(const fs::path& p);  // empty on failure
  static bool within(const fs::path& inner, const fs::path& outer);

  mutable std::mutex mutex_;
  std::vector<Entry> roots_;
  std::vector<Entry> denied_;
  std::vector<std::pair<Entry, std::string>> denied_prefixes_;
  std::vector<Entry> files_;
  std::vector<Entry> trees_;
};

// True when the text is a single file name: not empty, not "." or "..", and
// without any folder separator or NUL.
bool is_single_file_name(std::string_view name);

// Throws CommandError("Invalid file name: <name>") unless it is a single file name.
void require_single_file_name(std::string_view name);

}  // namespace kvdesk
