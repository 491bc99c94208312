#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "runtime/KVExport.h"

namespace tvk {

// 0 and 1 print errors only, 2 adds warnings, 3 and 4 add information.
enum KVLogLevel : int {
    KV_LOG_ERROR_ONLY = 0,
    KV_LOG_ERRORS = 1,
    KV_LOG_WARNINGS = 2,
    KV_LOG_INFO = 3,
    KV_LOG_ALL = 4,
};

class KV_EXPORT KVLogAPI {
public:
    static KVLogLevel GetKVLogLevel();
    static void SetLogLevel(KVLogLevel level);

private:
    static std::atomic<KVLogLevel> log_level;
};

// Writes one log line: colour, tag, " | ", level word, " | ", message, "\n", reset.
// The line is assembled first and written with a single call so lines from
// different threads never interleave.
KV_EXPORT void KV_PRINT(FILE* stream, const char* colour, const char* level_word, const char* tag, const char* format,
                        va_list args);

KV_EXPORT void KV_ERROR(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
KV_EXPORT void KV_WARN(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
KV_EXPORT void KV_INFO(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tvk
