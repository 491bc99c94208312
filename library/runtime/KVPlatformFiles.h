#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tvk::platform {

// The library's file-system calls that the standard library does not cover (private modes, flushes to
// disk, non-blocking opens) live in KVPlatformFiles.cpp, beside read_regular_file (KVFileRead.h): the
// one place to port. Elsewhere the library uses std::filesystem and the C++ streams.

// Creates the missing folders of a path, each readable by its owner only (mode 0700 where modes exist).
// False with `error` set to the system's text when a folder cannot be made.
bool createPrivateDirectories(const std::filesystem::path& dir, std::string& error);

// Writes the whole text to a new private file (mode 0600) beside `path`, flushes it to disk and renames
// it over `path`, so a failure never leaves a half-written file; the temporary file is then removed.
bool writePrivateFileAtomically(const std::filesystem::path& path, const std::string& text);

// A writer's claim on a file it writes: while it is held, no other claim on the same file succeeds,
// in this process or in another one (an exclusive advisory lock, which every claim of the library
// takes). Released by release() or when the object goes. On Windows it holds nothing.
class FileClaim {
public:
    FileClaim() = default;
    ~FileClaim() { release(); }
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;
    void release();
    bool held() const { return fd_ >= 0; }

private:
    friend bool openNewFile(std::ofstream& out, const std::string& path, FileClaim* claim);
    friend bool claimExistingFile(const std::string& path, FileClaim& claim);
    int fd_ = -1;
};

// Opens `out` for writing on a new, empty regular file at `path`. A symbolic link at that name is
// replaced by the file, never written through (it could point anywhere, for example at another
// program's file), and a pipe there fails instead of blocking; the stream is opened through this
// process's descriptor of the file it created, so nothing put at the name in between is followed
// either. With `claim`, the file is claimed before it is emptied and stays claimed in `claim`: a
// file that another writer holds is left as it is and the open fails with errno EWOULDBLOCK (on a
// file system without locks the file is opened unclaimed). On Windows a plain open. False on
// failure, with errno holding the system's reason.
bool openNewFile(std::ofstream& out, const std::string& path, FileClaim* claim = nullptr);

// Claims the file at `path` (not following a link) without changing it. False, with errno
// EWOULDBLOCK, only when another writer holds it; true otherwise, also when there is nothing there to
// claim (then `claim` holds nothing).
bool claimExistingFile(const std::string& path, FileClaim& claim);

}  // namespace tvk::platform
