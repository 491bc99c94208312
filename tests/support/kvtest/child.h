#pragma once
// Runs a piece of code in a child process with a time limit and a memory limit, so that code which
// would block for ever (a FIFO without a writer) or read without end (/dev/zero) fails the test
// instead of hanging it or exhausting the machine.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

struct ChildResult {
    bool finished = false;  // exited by itself within the time limit
    int code = -1;          // its exit code when it finished
    std::string how;        // what happened otherwise, for the failure message
};

// The child runs `body` and exits with its result (0-255). Its address space may grow by at most
// `extra_memory` bytes beyond what it had when it started.
inline ChildResult run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit,
                                size_t extra_memory = size_t(1) << 30) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ChildResult result;
    if (pid < 0) {
        result.how = "fork failed";
        return result;
    }
    if (pid == 0) {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra_memory;
        const rlimit as{cap, cap};
        ::setrlimit(RLIMIT_AS, &as);
        int code = 250;
        try {
            code = body();
        } catch (...) {
            code = 251;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.how = "still running after " + std::to_string(limit.count()) + " ms (killed)";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        result.finished = true;
        result.code = WEXITSTATUS(status);
        result.how = "exited with " + std::to_string(result.code);
        if (result.code == 251) result.how += " (an exception escaped)";
    } else if (WIFSIGNALED(status)) {
        result.how = "died by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}

}  // namespace kvtest
