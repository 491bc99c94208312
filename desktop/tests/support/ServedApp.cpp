/*
 * Runs the program as a child process and talks to it over HTTP. Construction creates the folders
 * and calls start, which forks, takes the port and token from the announcement line and leaves the
 * rest of standard output to a drain thread. Both stop and kill_now reap the child, record an exit
 * code, set pid_ to -1 and close the output, after which start may run again on the same folders.
 */
#include "support/ServedApp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kvtest {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kvdesk-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ServedApp::ServedApp(fs::path root, std::map<std::string, std::string> env, std::vector<std::string> args)
    : root_(std::move(root)), env_(std::move(env)), args_(std::move(args)) {
  for (const char* d : {"home", "data", "config", "cache"}) fs::create_directories(root_ / d);
  start();
}

ServedApp::~ServedApp() { stop(); }

void ServedApp::start() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Inherited values are dropped, so the caller's own desktop session, folders and KV_ settings
    // don't reach the child; rfind(prefix, 0) == 0 means "starts with".
    if (key == "HOME" || key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key.rfind("XDG_", 0) == 0 ||
        key.rfind("KV_", 0) == 0)
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + (root_ / "home").string());
  env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
  env.push_back("KV_HEADLESS=1");
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);

  std::vector<std::string> argv = {KV_DESKTOP_PROGRAM, "--serve"};
  argv.insert(argv.end(), args_.begin(), args_.end());

  // A restart gets a new log, stderr-1.log then stderr-2.log, and stderr_text reads that of the
  // latest run.
  stderr_file_ = root_ / ("stderr-" + std::to_string(++runs_) + ".log");
  int out[2];
  // Both pipe ends close on exec, but the dup2 copy on descriptor 1 doesn't inherit the flag, so
  // the program keeps its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    int err = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  stdout_fd_ = out[0];

  // The first line is "Serving http://127.0.0.1:PORT/?token=TOKEN".
  std::string line;
  char c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Reading one byte at a time takes nothing past the newline; later output stays in the pipe
    // for the drain thread.
    ssize_t n = ::read(stdout_fd_, &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  const std::string prefix = "Serving http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0)
    throw std::runtime_error("the program did not announce its server: '" + line + "'; stderr: " + stderr_text());
  auto slash = line.find('/', prefix.size());
  port_ = std::stoi(line.substr(prefix.size(), slash - prefix.size()));
  token_ = line.substr(line.find("token=") + 6);
  {
    std::lock_guard lock(stdout_mutex_);
    stdout_text_.clear();
  }
  // Keeps emptying the pipe so the program can't block on a full one. The loop ends when the last
  // write end closes, which is why the parent closed its own copy above.
  drain_ = std::thread([this, fd = stdout_fd_] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(stdout_mutex_);
      stdout_text_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

void ServedApp::stop() {
  // Makes a second stop harmless, and keeps -1 away from kill, which would take it as every
  // process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 100 polls 50 ms apart give the program about 5 seconds to end before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Follows the shell's convention for signals: death by SIGTERM (15) is recorded as 143.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      close_output();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill_now();
}

void ServedApp::close_output() {
  // The reader must finish before the close, or it could read from a descriptor number that has
  // been reused.
  if (drain_.joinable()) drain_.join();
  ::close(stdout_fd_);
  stdout_fd_ = -1;
}

httplib::Client ServedApp::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(120, 0);
  return c;
}

Reply ServedApp::invoke(const std::string& command, const nlohmann::json& args) {
  auto c = client();
  auto res =
      c.Post(("/invoke/" + command).c_str(), {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
  Reply r;
  // Without an HTTP answer the status stays 0, which tells a transport failure from a refusal by
  // the program.
  if (!res) {
    r.error = "no answer: " + httplib::to_string(res.error());
    return r;
  }
  r.status = res->status;
  try {
    auto j = nlohmann::json::parse(res->body);
    r.ok = j.value("ok", false);
    if (r.ok)
      r.value = j["value"];
    else
      r.error = j.value("error", "");
  } catch (const std::exception&) {
    // A body that isn't a JSON object, such as plain text, is passed on whole as the error.
    r.error = res->body;
  }
  return r;
}

void ServedApp::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_code_ = -9;
  pid_ = -1;
  close_output();
}

std::string ServedApp::stdout_text() const {
  std::lock_guard lock(stdout_mutex_);
  return stdout_text_;
}

std::string ServedApp::stderr_text() const {
  std::ifstream in(stderr_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServedApp::wait_for_stderr(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kvtest
