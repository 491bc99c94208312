/*
 * Loads a file into memory under a byte limit, reporting failure through a reason string instead
 * of an exception. The size is tested twice, from the file's metadata and again as bytes arrive,
 * because the file can change in between. Every path that opened the descriptor reaches the single
 * close near the end.
 */
#include "runtime/KVFileRead.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvk {

namespace {

std::string system_error(int number) {
    char buffer[256];
    // GNU strerror_r returns the text, not always in the buffer.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : "error " + std::to_string(number);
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
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY stops a terminal
    // from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = system_error(errno);
        return false;
    }
    struct stat info {};
    bool ok = true;
    // Querying the descriptor rather than the path ensures that the object checked is the one
    // read.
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
            // A signal interrupted the call before any data arrived, so it is repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = system_error(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            // The text never exceeds the limit, so the subtraction cannot wrap. With a limit of
            // 100 and 90 bytes held, a block of 11 is refused.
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
        // Clearing alone may keep the reserved memory, hence the request to shrink.
        text.clear();
        text.shrink_to_fit();
    }
    return ok;
}

}  // namespace tvk
