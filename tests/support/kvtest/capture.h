#pragma once
// What a piece of code writes to the console: the log's warnings go to stdout, its errors to stderr.

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kvtest {

struct Captured {
    std::string out, err;
};

// Runs f with stdout and stderr captured.
template <typename F>
Captured capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::forward<F>(f)();
    Captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

// Runs f and gives everything it wrote as one text: stderr, then stdout.
template <typename F>
std::string capture_log(F&& f) {
    const Captured c = capture(std::forward<F>(f));
    return c.err + c.out;
}

}  // namespace kvtest
