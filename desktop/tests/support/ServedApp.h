// Test support: the real program started in loopback (serve) mode with its own
// temporary HOME and XDG folders, and a client for its transport.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvtest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Reply {
  int status = 0;
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

class ServedApp {
 public:
  // root: HOME is root/home, XDG_DATA_HOME root/data, XDG_CONFIG_HOME
  // root/config, XDG_CACHE_HOME root/cache.
  explicit ServedApp(fs::path root, std::map<std::string, std::string> env = {}, std::vector<std::string> args = {});
  ~ServedApp();

  void start();
  void stop();      // SIGTERM, then wait
  void kill_now();  // SIGKILL at once, then wait
  void restart() {
    stop();
    start();
  }

  Reply invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  httplib::Client client() const;
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& token() const { return token_; }
  std::string stderr_text() const;
  // Standard output after the first line.
  std::string stdout_text() const;
  // Waits until standard error holds the text; answers whether it did.
  bool wait_for_stderr(const std::string& text, int timeout_ms = 10000) const;
  int exit_code() const { return exit_code_; }

  fs::path data_dir() const { return root_ / "data" / "com.tavisk.ombrix-desktop-data-analyser"; }
  fs::path home() const { return root_ / "home"; }
  const fs::path& root() const { return root_; }

 private:
  void close_output();  // after the program ended: the output reader joined, its pipe closed
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::thread drain_;
  mutable std::mutex stdout_mutex_;
  std::string stdout_text_;
  int port_ = 0;
  std::string token_;
  int exit_code_ = -1;
  fs::path stderr_file_;
  int runs_ = 0;
};

}  // namespace kvtest
