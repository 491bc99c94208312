/*
 * Reads, writes, replaces and locks files through POSIX calls, turning failed reads and writes
 * into CommandError with the system's text. Reading and copying open their source through
 * open_regular_file. The atomic writers all end in replace_atomically, which fills a temporary
 * file and renames it over the target, while write_file truncates and writes in place.
 */
#include "core/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "core/CommandError.h"

namespace kvdesk {

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly not in buffer).
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(error_number);
}

namespace {

// Call it directly after the failing call, since anything in between may change errno.
[[noreturn]] void fail_errno() { throw CommandError(system_error_text(errno)); }

// write may accept fewer bytes than asked, so the loop advances by what was taken; a signal's
// EINTR just repeats the call.
void write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership, so that a caller can check close's result itself without the destructor
  // closing the number again.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::string too_large_text(std::uint64_t limit) {
  // A limit of 10485760 reads "10 MiB"; 1500000 is no whole multiple of 1048576 and is given in
  // bytes.
  if (limit % (1u << 20) == 0) return "File too large (more than " + std::to_string(limit >> 20) + " MiB)";
  return "File too large (more than " + std::to_string(limit) + " bytes)";
}

int open_regular_file(const fs::path& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) fail_errno();
  // Checks the open descriptor rather than the path, so the file examined is the one that will be
  // read even if the path changes.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno();
  if (S_ISDIR(st.st_mode)) throw CommandError(system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw CommandError("Not a regular file");
  // Non-blocking mode was wanted only for the open; callers get an ordinary blocking descriptor,
  // which they must close.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

std::string read_file(const fs::path& path, std::uint64_t max_bytes) {
  Fd fd(open_regular_file(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno();
  std::string out;
  // The claimed size is only a hint for the allocation, capped at max_bytes. A file of exactly
  // max_bytes is accepted; one more byte throws.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max_bytes)));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    if (n == 0) break;
    // Counted as read: the size the file claims may be wrong or may grow.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) throw CommandError(too_large_text(max_bytes));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail_errno();
  write_all(fd.get(), bytes);
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd.release()) != 0) fail_errno();
}

namespace {

// Writes a temporary file beside `path` with `fill`, flushes it, renames it
// over `path` and flushes the folder. On failure the temporary file is
// removed and `path` is untouched.
void replace_atomically(const fs::path& path, unsigned mode, const std::function<void(int)>& fill) {
  // The temporary file must share the target's folder, because rename cannot cross file systems.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) fail_errno();
  const std::string temp(name.data());
  try {
    // mkostemp creates the file for its owner only; fchmod sets the exact mode, which the umask
    // does not reduce.
    if (::fchmod(fd.get(), mode) != 0) fail_errno();
    fill(fd.get());
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0) fail_errno();
    if (::close(fd.release()) != 0) fail_errno();
    if (::rename(temp.c_str(), path.c_str()) != 0) fail_errno();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Flushing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// The process's umask, read without changing it (other threads may create
// files meanwhile).
unsigned current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is octal text: "Umask: 0022" yields 022.
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
  }
  return 022;
}

// Where a user-chosen save lands: a symbolic link is followed to its target.
fs::path save_target(const fs::path& path) {
  std::error_code ec;
  // Renaming over the link would replace the link and leave the file it points to unchanged. If
  // the target cannot be resolved, the path is used as given.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

// An existing regular file keeps its permission bits; a new one gets what a plain create would,
// for example 0644 under umask 022.
unsigned save_mode(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0666 & ~current_umask();
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  replace_atomically(path, mode, [&](int fd) { write_all(fd, bytes); });
}

void save_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path target = save_target(path);
  write_file_atomic(target, bytes, save_mode(target));
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
  Fd in(open_regular_file(from));
  struct stat src {};
  if (::fstat(in.get(), &src) != 0) fail_errno();
  const fs::path target = save_target(to);
  struct stat dst {};
  // The same file under any of its names: nothing to copy.
  if (::stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return;
  // The mode comes from the destination or the umask, not from the source file.
  replace_atomically(target, save_mode(target), [&](int out) {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno();
      }
      if (n == 0) break;
      write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  });
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the length and the top bits, and each continuation byte adds six more:
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0), values above 0x10FFFF and surrogates (ED
    // A0 80 gives 0xD800).
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Waits until the exclusive lock is free. flock is advisory and tied to this open, so a second
// FolderLock on the same folder waits even within one thread; do not nest them.
FolderLock::FolderLock(const fs::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace kvdesk
