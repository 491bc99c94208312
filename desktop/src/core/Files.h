// File helpers shared by the commands: system error texts, whole-file reads and
// writes, atomic replacement and an advisory folder lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvdesk {

namespace fs = std::filesystem;

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// Reads the whole file; throws CommandError with the system's text.
std::string read_file(const fs::path& path);

// Creates or truncates the file and writes the bytes; throws CommandError.
void write_file(const fs::path& path, std::string_view bytes);

// Replaces the file atomically: a temporary file in the same folder with the
// given mode, written, flushed to disk, then renamed over the target; the
// folder entry is flushed too. The folder is not created. On failure the target
// is untouched and CommandError carries the system's text.
void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

// Copies a file over another (create or truncate); throws CommandError.
void copy_file_replace(const fs::path& from, const fs::path& to);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// An exclusive advisory lock (flock) on a folder, held for the object's life.
// When the folder cannot be opened the lock is simply not taken: the caller's
// own file operation then reports the folder's error.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kvdesk
