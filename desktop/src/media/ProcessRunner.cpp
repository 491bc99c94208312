/*
 * Starts one child process with posix_spawn, reads its two output streams to the end when asked
 * to, then reaps it and reports how it ended. Descriptors and spawn file actions sit in small
 * owning types, so a throw half-way releases them. In capture mode the order matters: the pipes
 * are made and mapped before the spawn, the parent drops its write ends right after it, both read
 * ends are drained to end of file, and then the child is waited for. With inherited streams the
 * drain is skipped and the result carries just the exit status.
 */
#include "ProcessRunner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace desktop::media {

namespace {

std::string systemText(int err) { return std::strerror(err); }

// Owns one descriptor, with -1 for none. Copying is disabled because two owners would close the
// same number twice, perhaps after the system had given it to another file.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  void open() {
    int fds[2];
    // Close-on-exec keeps these ends out of a child that another thread starts at the same moment.
    // An inherited write end would hold back end of file here until that child exited.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError(systemText(errno));
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

class FileActions {
 public:
  FileActions() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) throw ProcessStartError(systemText(rc));
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void check(int rc) {
    if (rc != 0) throw ProcessStartError(systemText(rc));
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Splits standard error into lines for a sink, keeping the unfinished tail.
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}
  void feed(const char* data, size_t size) {
    std::string_view chunk(data, size);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(chunk);
        return;
      }
      // A line that lies wholly in this chunk is passed without a copy; one begun in an earlier
      // read is completed in pending_ first. Feeding "ab" and then "c\nd" sends "abc" and keeps
      // "d" for finish().
      if (pending_.empty()) {
        sink_(chunk.substr(0, nl));
      } else {
        pending_.append(chunk.substr(0, nl));
        sink_(pending_);
        pending_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  void finish() {
    if (!pending_.empty()) sink_(pending_);
    pending_.clear();
  }

 private:
  const LineSink& sink_;
  std::string pending_;
};

// Reaps the child and records its exit code or its signal. An interrupted wait is repeated;
// another failure leaves -1, which success() counts as a failure.
void waitChild(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.exitCode = -1;
      return;
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
}

// Reads both pipes until both reach end of file.
void drain(Fd& out, Fd& err, ProcessResult& result, const LineSink& errLines) {
  LineSplitter splitter(errLines);
  std::vector<char> buffer(64 * 1024);
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    Fd* owners[2];
    for (Fd* fd : {&out, &err}) {
      if (fd->fd < 0) continue;
      fds[count] = pollfd{fd->fd, POLLIN, 0};
      owners[count] = fd;
      ++count;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(systemText(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors are handled by reading as well: POLLHUP can arrive without POLLIN, and
      // the read then returns 0, which closes this end and takes it out of the next poll.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        owners[i]->reset();
        continue;
      }
      if (n == 0) {
        owners[i]->reset();
        continue;
      }
      if (owners[i] == &out) {
        result.out.append(buffer.data(), static_cast<size_t>(n));
      } else if (errLines) {
        splitter.feed(buffer.data(), static_cast<size_t>(n));
      } else {
        result.err.append(buffer.data(), static_cast<size_t>(n));
      }
    }
  }
  if (errLines) splitter.finish();
}

}  // namespace

std::string ProcessResult::statusText() const {
  if (termSignal != 0) return "signal " + std::to_string(termSignal);
  return std::to_string(exitCode);
}

ProcessResult SpawnProcessRunner::run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      ChildStreams streams, const LineSink& errLines) {
  const std::string programText = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(programText.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Pipe out, err;
  FileActions actions;
  actions.check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (streams == ChildStreams::Capture) {
    out.open();
    err.open();
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), out.write.fd, STDOUT_FILENO));
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), err.write.fd, STDERR_FILENO));
  }
  // Nothing of this program's own (sockets, files) leaks into the child.
  actions.check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));

  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the program is the exact file given.
  if (int rc = ::posix_spawn(&pid, programText.c_str(), actions.get(), nullptr, argv.data(), environ); rc != 0) {
    throw ProcessStartError(systemText(rc));
  }

  ProcessResult result;
  if (streams == ChildStreams::Capture) {
    // While the parent still holds these write ends the pipes have a writer, so drain() would
    // never see end of file.
    out.write.reset();
    err.write.reset();
    // A line sink may throw. The child is killed before the wait, since nobody reads its pipes any
    // more and it could block on a full one for good.
    try {
      drain(out.read, err.read, result, errLines);
    } catch (...) {
      ::kill(pid, SIGKILL);
      waitChild(pid, result);
      throw;
    }
  }
  waitChild(pid, result);
  return result;
}

}  // namespace desktop::media
