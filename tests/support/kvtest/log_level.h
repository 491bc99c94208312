#pragma once
// The library's log level for the length of a scope; the previous level comes back afterwards.

#include "runtime/KVLog.h"

namespace kvtest {

class LogLevel {
public:
    explicit LogLevel(tvk::KVLogLevel level) : saved_(tvk::KVLogAPI::GetKVLogLevel()) {
        tvk::KVLogAPI::SetLogLevel(level);
    }
    ~LogLevel() { tvk::KVLogAPI::SetLogLevel(saved_); }
    LogLevel(const LogLevel&) = delete;
    LogLevel& operator=(const LogLevel&) = delete;

private:
    tvk::KVLogLevel saved_;
};

// Errors only, for tests that provoke warnings on purpose.
class QuietLog : public LogLevel {
public:
    QuietLog() : LogLevel(tvk::KV_LOG_ERROR_ONLY) {}
};

}  // namespace kvtest
