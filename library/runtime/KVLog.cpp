/*
 * Formats messages into coloured lines and writes each with one call. Errors go to stderr whatever
 * the level, while warnings and information go to stdout and are dropped before formatting when
 * the level is too low.
 */
#include "runtime/KVLog.h"

#include <string>

namespace tvk {

// Relaxed access is enough, because the level guards no other data; a change may reach other
// threads slightly later.
std::atomic<KVLogLevel> KVLogAPI::log_level{KV_LOG_ALL};

KVLogLevel KVLogAPI::GetKVLogLevel() { return log_level.load(std::memory_order_relaxed); }

void KVLogAPI::SetLogLevel(KVLogLevel level) { log_level.store(level, std::memory_order_relaxed); }

void KV_PRINT(FILE* stream, const char* colour, const char* level_word, const char* tag, const char* format,
              va_list args) {
    std::string line;
    line.reserve(160);
    line += colour;
    line += tag;
    line += " | ";
    line += level_word;
    line += " | ";
    va_list copy;
    // A va_list can be walked only once, so each formatting pass takes its own copy.
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // The count excludes the terminating zero: 255 characters fit the buffer, 256 take the second
    // pass. A negative count leaves the message part empty.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        line.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        const size_t start = line.size();
        // One extra byte holds the terminator that vsnprintf writes; it is trimmed off afterwards.
        line.resize(start + static_cast<size_t>(n) + 1);
        va_copy(copy, args);
        std::vsnprintf(line.data() + start, static_cast<size_t>(n) + 1, format, copy);
        va_end(copy);
        line.resize(start + static_cast<size_t>(n));
    }
    line += "\n\x1b[0m";
    std::fwrite(line.data(), 1, line.size(), stream);
}

void KV_ERROR(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    KV_PRINT(stderr, "\x1b[31m", "ERROR", tag, format, args);
    va_end(args);
}

void KV_WARN(const char* tag, const char* format, ...) {
    if (KVLogAPI::GetKVLogLevel() < KV_LOG_WARNINGS) return;
    va_list args;
    va_start(args, format);
    KV_PRINT(stdout, "\x1b[33m", "WARNING", tag, format, args);
    va_end(args);
}

void KV_INFO(const char* tag, const char* format, ...) {
    if (KVLogAPI::GetKVLogLevel() < KV_LOG_INFO) return;
    va_list args;
    va_start(args, format);
    KV_PRINT(stdout, "\x1b[32m", "INFO", tag, format, args);
    va_end(args);
}

}  // namespace tvk
