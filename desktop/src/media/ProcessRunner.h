#pragma once
// Starting an outside program with an argument array (never through a shell) and
// collecting what it writes.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::media {

// How the child's standard output and error are connected. Standard input is
// always the null device, so a child never waits on (or eats) the terminal.
enum class ChildStreams {
  Capture,  // both read through pipes while the child runs
  Inherit,  // the program's own standard output and error
};

struct ProcessResult {
  int exitCode = -1;   // valid when the child exited normally
  int termSignal = 0;  // non-zero when a signal ended the child
  std::string out;     // captured standard output
  std::string err;     // captured standard error (empty when a line sink took it)

  bool success() const { return termSignal == 0 && exitCode == 0; }
  // "0", "1", ... for an exit, "signal 9" for a child ended by a signal.
  std::string statusText() const;
};

// Raised when the child could not be started at all; what() is the system's text.
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives standard-error lines one by one as they arrive (split at line feeds;
// the bytes are passed as written, without the line feed).
using LineSink = std::function<void(std::string_view)>;

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (an absolute path, started directly, no search-path lookup)
  // with `args` (argv[1..]) to completion. With a line sink, standard error goes
  // to the sink instead of ProcessResult::err. Throws ProcessStartError.
  virtual ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildStreams streams, const LineSink& errLines = {}) = 0;
};

// The real runner: posix_spawn with pipes that are drained with poll() while the
// child runs, so a chatty child never blocks on a full pipe.
class SpawnProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& args, ChildStreams streams,
                    const LineSink& errLines = {}) override;
};

}  // namespace desktop::media
