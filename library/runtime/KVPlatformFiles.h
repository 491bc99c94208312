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

// Opens `out` for writing on a new, empty regular file at `path`. A symbolic link at that name is
// replaced by the file, never written through (it could point anywhere, for example at another
// program's file), and a pipe there fails instead of blocking; the stream is opened through this
// process's descriptor of the file it created, so nothing put at the name in between is followed
// either. On Windows a plain open. False on failure, with errno holding the system's reason.
bool openNewFile(std::ofstream& out, const std::string& path);

}  // namespace tvk::platform
