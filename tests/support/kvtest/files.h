#pragma once
// Files a test writes or reads back whole.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace kvtest {

// The whole file, byte for byte ("" when it cannot be opened).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty folder of this process under the system's temporary folder (emptied if it was there).
inline std::filesystem::path fresh_temp_dir(const std::string& prefix) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A folder of its own under the system's temporary folder (prefix_pid_n), made empty and removed
// with the object.
struct TempFolder {
    explicit TempFolder(const std::string& prefix)
        : path(std::filesystem::temp_directory_path() /
               (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;
    static inline int counter = 0;
};

// A path under the system's temporary folder for this process and the running test
// (prefix_pid_TestName); nothing is made there.
inline std::filesystem::path test_temp_path(const std::string& prefix) {
    return std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// That path as an empty folder (emptied if it was there).
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
    const std::filesystem::path dir = test_temp_path(prefix);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Files of this process may not grow past `bytes` while the object is set (a write past it fails as
// on a full disk, SIGXFSZ ignored); `restore` (or the end of the object) lifts the limit. Restore
// before reporting: the limit also cuts the test's own output when it goes to a file.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!set_) std::signal(SIGXFSZ, old_handler_);
    }
    ~FileSizeLimit() { restore(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return set_; }
    // True when the limit was lifted (or never set).
    bool restore() {
        if (!set_) return true;
        set_ = false;
        const bool lifted = ::setrlimit(RLIMIT_FSIZE, &saved_) == 0;
        std::signal(SIGXFSZ, old_handler_);
        return lifted;
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool set_ = false;
};

}  // namespace kvtest
