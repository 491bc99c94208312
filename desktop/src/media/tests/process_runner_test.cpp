/*
 * Runs real child processes through SpawnProcessRunner and checks the ProcessResult that comes
 * back: captured bytes, standard error lines, exit code or signal. The children are small system
 * programs, so the tests need /bin/sh, /bin/cat and /usr/bin/printf. Each test builds its own
 * runner and shares nothing but the shell path.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "ProcessRunner.h"

using namespace desktop::media;

// The shell here is only a convenient child for exercising the runner.
static const std::filesystem::path kSh = "/bin/sh";

TEST(SpawnProcessRunner, DrainsLargeOutputOnBothStreamsWhileTheChildRuns) {
  SpawnProcessRunner runner;
  // 4 MiB on each stream, interleaved: a runner that read one stream after the
  // other, or only after the child ended, would block forever.
  const ProcessResult r =
      runner.run(kSh, {"-c", "for i in 1 2 3 4; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; done"},
                 ChildStreams::Capture);
  EXPECT_TRUE(r.success());
  // The loop turns four times with 1,048,576 bytes per stream, so 4 << 20 = 4,194,304; a lost or
  // repeated chunk would change the size.
  EXPECT_EQ(r.out.size(), 4u << 20);
  EXPECT_EQ(r.err.size(), 4u << 20);
}

TEST(SpawnProcessRunner, ArgumentsArriveLiterally) {
  SpawnProcessRunner runner;
  // The first entry is printf's format, reused for each later argument, so each comes back
  // followed by a bar. The empty last argument accounts for the second of the two closing bars.
  const std::vector<std::string> args = {"%s|", "a b", "; echo no", "$(touch x)", "`id`", "-version", ""};
  std::vector<std::string> printfArgs = args;
  const ProcessResult r = runner.run("/usr/bin/printf", printfArgs, ChildStreams::Capture);
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "a b|; echo no|$(touch x)|`id`|-version||");
}

TEST(SpawnProcessRunner, StandardErrorLinesGoToTheSink) {
  SpawnProcessRunner runner;
  std::vector<std::string> lines;
  const ProcessResult r = runner.run(kSh, {"-c", "printf 'one\\ntwo\\r\\n\\nlast' >&2; echo out"},
                                     ChildStreams::Capture, [&](std::string_view line) { lines.emplace_back(line); });
  // Only a newline ends a line: the carriage return stays, the blank line arrives as an empty
  // string, and the unterminated tail is still delivered.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "", "last"}));
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(r.out, "out\n");
}

TEST(SpawnProcessRunner, ReportsExitCodeAndSignal) {
  SpawnProcessRunner runner;
  ProcessResult r = runner.run(kSh, {"-c", "exit 3"}, ChildStreams::Capture);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.statusText(), "3");
  r = runner.run(kSh, {"-c", "kill -9 $$"}, ChildStreams::Capture);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_EQ(r.statusText(), "signal 9");
}

TEST(SpawnProcessRunner, StandardInputIsEmpty) {
  SpawnProcessRunner runner;
  // cat would wait for the terminal if it inherited standard input.
  const ProcessResult r = runner.run("/bin/cat", {}, ChildStreams::Capture);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "");
}

TEST(SpawnProcessRunner, NoSearchPathLookupAndStartFailuresThrow) {
  SpawnProcessRunner runner;
  // If PATH were searched, this bare name would start a shell and nothing would throw.
  EXPECT_THROW(runner.run("sh", {"-c", "true"}, ChildStreams::Capture), ProcessStartError);
  EXPECT_THROW(runner.run("/nonexistent/ffmpeg", {}, ChildStreams::Capture), ProcessStartError);
  EXPECT_THROW(runner.run("/nonexistent/ffmpeg", {}, ChildStreams::Inherit), ProcessStartError);
}

TEST(SpawnProcessRunner, InheritedStreamsStillGiveTheStatus) {
  SpawnProcessRunner runner;
  const ProcessResult r = runner.run(kSh, {"-c", "exit 0"}, ChildStreams::Inherit);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(runner.run(kSh, {"-c", "exit 1"}, ChildStreams::Inherit).statusText(), "1");
}
