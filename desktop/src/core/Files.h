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

// The largest file read_file reads unless told otherwise.
inline constexpr std::uint64_t kDefaultReadLimit = 256ull << 20;  // 256 MiB

// Text of the failure when a file is larger than a read allows.
std::string too_large_text(std::uint64_t limit);

// Reads the whole of a regular file; throws CommandError with the system's
// text. The file is opened without blocking (a FIFO or a device never holds the
// caller) and checked after opening: anything but a regular file fails with
// "Not a regular file" ("Is a directory" for a folder). Bytes are counted while
// reading, whatever size the file claims, and the read stops with
// too_large_text(max_bytes) as soon as there are more than max_bytes.
std::string read_file(const fs::path& path, std::uint64_t max_bytes = kDefaultReadLimit);

// Opens a regular file for reading the same way (non-blocking open, checked
// after opening); answers the descriptor, which the caller closes. Throws
// CommandError.
int open_regular_file(const fs::path& path);

// Creates or truncates the file and writes the bytes; throws CommandError.
void write_file(const fs::path& path, std::string_view bytes);

// Saves the bytes where the user asked: through a temporary file in the same
// folder, flushed to disk and renamed over the target, so a crash at any
// moment leaves either the previous file or the new one, never a part. A
// target that is a symbolic link is replaced where the link points. A new file
// gets the usual permissions (0666 less the umask); a replaced file keeps its
// own. Throws CommandError with the system's text; the target is then
// untouched.
void save_file_atomic(const fs::path& path, std::string_view bytes);

// Copies a file over another the same way (temporary file, flush, rename).
// Copying a file onto itself (the same path, or another name of the same file)
// changes nothing and succeeds. Throws CommandError.
void copy_file_atomic(const fs::path& from, const fs::path& to);

// Replaces the file atomically: a temporary file in the same folder with the
// given mode, written, flushed to disk, then renamed over the target; the
// folder entry is flushed too. The folder is not created. On failure the target
// is untouched and CommandError carries the system's text.
void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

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
