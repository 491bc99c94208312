// Every file-system call of the runtime that goes past the standard library: POSIX here, with the
// plain standard-library equivalent where Windows has no such call.
#include "runtime/KVPlatformFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "runtime/KVFileRead.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tvk {

namespace {

std::string system_error(int number) {
#if defined(_WIN32)
    char buffer[256];
    return strerror_s(buffer, sizeof buffer, number) == 0 ? std::string(buffer) : "error " + std::to_string(number);
#else
    char buffer[256];
    // GNU strerror_r returns the text, not always in the buffer.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : "error " + std::to_string(number);
#endif
}

std::string too_large(size_t limit) { return "larger than " + std::to_string(limit) + " bytes"; }

}  // namespace

bool read_regular_file(const std::string& path, size_t limit, std::string& text, std::string& error) {
    text.clear();
    error.clear();
    if (path.empty()) {
        error = "no path given";
        return false;
    }
#if defined(_WIN32)
    // No FIFOs to block on: check the kind and size, then read and count.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = ec ? ec.message() : "not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = system_error(errno);
        return false;
    }
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        const size_t n = static_cast<size_t>(in.gcount());
        if (n > limit - text.size()) {
            error = too_large(limit);
            text.clear();
            text.shrink_to_fit();
            return false;
        }
        text.append(buffer, n);
    }
    return true;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = system_error(errno);
        return false;
    }
    struct stat info {};
    bool ok = true;
    if (::fstat(fd, &info) != 0) {
        error = system_error(errno);
        ok = false;
    } else if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        ok = false;
    } else if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit) {
        error = too_large(limit);
        ok = false;
    }
    if (ok) {
        text.reserve(static_cast<size_t>(info.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = system_error(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            if (static_cast<size_t>(n) > limit - text.size()) {
                error = too_large(limit);
                ok = false;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!ok) {
        text.clear();
        text.shrink_to_fit();
    }
    return ok;
#endif
}

namespace platform {

namespace {

#if !defined(_WIN32)
// Flushes a folder's entries (a rename into it) to disk; failures are not reported, the rename
// itself has already happened.
void syncFolder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif

}  // namespace

void FileClaim::release() {
#if !defined(_WIN32)
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor ends the lock
#endif
    fd_ = -1;
}

bool claimExistingFile(const std::string& path, FileClaim& claim) {
#if defined(_WIN32)
    (void)path;
    (void)claim;
    return true;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return err != EWOULDBLOCK;
    }
    claim.release();
    claim.fd_ = fd;
    return true;
#endif
}

bool openNewFile(std::ofstream& out, const std::string& path, FileClaim* claim) {
#if defined(_WIN32)
    (void)claim;
    out.open(path, std::ios::out | std::ios::trunc);
    return out.is_open();
#else
    constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // A file to be claimed is emptied only once it is claimed: another writer's file is left whole.
    const int empty_now = claim != nullptr ? 0 : O_TRUNC;
    int fd = ::open(path.c_str(), kFlags | empty_now, 0666);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags | O_EXCL, 0666);
    if (fd < 0) return false;
    // The stream's own open below empties the file, once it is claimed. A file system without
    // locks (some network and user-space mounts) is written unclaimed rather than not at all.
    if (claim != nullptr && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        errno = EWOULDBLOCK;
        return false;
    }
    out.open("/proc/self/fd/" + std::to_string(fd), std::ios::out | std::ios::trunc);
    const int err = errno;
    if (claim != nullptr && out.is_open()) {
        claim->release();
        claim->fd_ = fd;
    } else {
        ::close(fd);
    }
    errno = err;
    return out.is_open();
#endif
}

bool createPrivateDirectories(const std::filesystem::path& dir, std::string& error) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (partial.empty() || std::filesystem::is_directory(partial)) continue;
#if defined(_WIN32)
        // The folder inherits the access rules of the user's profile folder it is made in.
        std::error_code ec;
        if (!std::filesystem::create_directory(partial, ec) && ec) {
            error = ec.message();
            return false;
        }
#else
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = system_error(errno);
            return false;
        }
#endif
    }
    return true;
}

bool writePrivateFileAtomically(const std::filesystem::path& path, const std::string& text) {
#if defined(_WIN32)
    const std::filesystem::path tmp = path.string() + ".partial";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);  // replaces an existing file
    if (ec) std::filesystem::remove(tmp, ec);
    return !ec;
#else
    std::string tmp = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    syncFolder(path.parent_path());
    return true;
#endif
}

}  // namespace platform

}  // namespace tvk
