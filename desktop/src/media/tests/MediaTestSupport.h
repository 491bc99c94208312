#pragma once
// Helpers of the media tests: a scratch folder, videos made by FFmpeg at test
// time, ffprobe queries and a runner that records what it was asked to start.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "ProcessRunner.h"

namespace desktop::media::testing {

inline const std::filesystem::path kFfmpeg = "/usr/bin/ffmpeg";
inline const std::filesystem::path kFfprobe = "/usr/bin/ffprobe";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_media_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs FFmpeg quietly with the arguments and fails loudly when it fails.
inline void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  SpawnProcessRunner runner;
  ProcessResult r = runner.run(kFfmpeg, args, ChildStreams::Capture);
  if (!r.success()) throw std::runtime_error("ffmpeg failed: " + r.err);
}

// A video from a lavfi source description, e.g. "testsrc=size=320x240:rate=30:duration=2".
inline void makeVideo(const std::filesystem::path& out, const std::string& source,
                      std::vector<std::string> extra = {"-c:v", "mpeg4"}) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", source};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  ffmpeg(args);
}

// ffprobe's answer for one stream entry, e.g. probe(p, "stream=codec_name").
inline std::string probe(const std::filesystem::path& file, const std::string& entries,
                         const std::string& stream = "v:0") {
  SpawnProcessRunner runner;
  ProcessResult r = runner.run(kFfprobe,
                               {"-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
                                "default=noprint_wrappers=1:nokey=1", file.string()},
                               ChildStreams::Capture);
  if (!r.success()) throw std::runtime_error("ffprobe failed: " + r.err);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// Starts processes for real and remembers every start.
class RecordingRunner final : public ProcessRunner {
 public:
  struct Call {
    std::filesystem::path program;
    std::vector<std::string> args;
    ChildStreams streams;
  };
  ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& args, ChildStreams streams,
                    const LineSink& errLines = {}) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({program, args, streams});
    }
    return real_.run(program, args, streams, errLines);
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  SpawnProcessRunner real_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace desktop::media::testing
