// Time to list the frame timestamps of a 10-minute 1280x720 video through the
// timestamps command, beside plain ffprobe listings of the same video in the
// same run. The video is made by FFmpeg here and removed afterwards.
//
// Usage: media_bench [seconds of video, default 600]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "MediaTools.h"

namespace fs = std::filesystem;
using namespace desktop::media;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Lines that hold a time (ffprobe puts a frame's side data on a line of its own).
size_t countTimes(const std::string& text) {
  size_t n = 0;
  bool atStart = true;
  for (char c : text) {
    // Counts a line by its first character, so "0.033333" counts once however many digits it has,
    // while an empty line or "N/A" does not. atStart still describes the previous character here.
    if (atStart && c >= '0' && c <= '9') ++n;
    atStart = c == '\n';
  }
  return n;
}

struct Timed {
  // Larger than a real run can take, so the first run replaces it.
  double seconds = 1e300;
  size_t count = 0;
};

// Runs f the given number of times and keeps the fastest run with its count, as that run was the
// least disturbed by cold caches and other load. What f returns is counted inside the timed span.
template <class F>
Timed best(int repeats, F&& f) {
  Timed t;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    const size_t n = f();
    const double s = secondsSince(start);
    if (s < t.seconds) t = {s, n};
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::atoi(argv[1]) : 600;
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which
  // afterwards holds the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "kv_media_bench_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  const fs::path video = dir / "ten_minutes_720p.mp4";
  SpawnProcessRunner runner;

  auto start = Clock::now();
  // At the default 600 s and 30 frames per second this encodes 18000 frames, with a key frame at
  // least every 60 frames, or 2 s.
  ProcessResult made = runner.run(kFfmpeg,
                                  {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(duration), "-c:v",
                                   "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", video.string()},
                                  ChildStreams::Capture);
  if (!made.success()) {
    std::fprintf(stderr, "could not make the video: %s\n", made.err.c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::printf("video_generation_%ds_1280x720_30fps: %.2f s\n", duration, secondsSince(start));

  MediaTools tools(MediaSettings{kFfmpeg, dir / "local", {}, {}});
  const int repeats = 2;
  const Timed command = best(repeats, [&] { return tools.extractFrameTimestamps(video.string()).size(); });
  // Listing frames makes ffprobe decode them, as the timestamps command does too, so this is the
  // like-for-like comparison. The packet listing below reads packet times without decoding the
  // pictures.
  const Timed probeFrames = best(repeats, [&] {
    ProcessResult r = runner.run(
        kFfprobe,
        {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0", video.string()},
        ChildStreams::Capture);
    return countTimes(r.out);
  });
  const Timed probePackets = best(repeats, [&] {
    ProcessResult r = runner.run(
        kFfprobe,
        {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", video.string()},
        ChildStreams::Capture);
    return countTimes(r.out);
  });

  // The two counts come first so that a reader can see whether both listings found the same
  // frames; the times compare only if they did.
  std::printf("extract_frame_timestamps_frames: %zu frames\n", command.count);
  std::printf("ffprobe_frame_listing_frames: %zu frames\n", probeFrames.count);
  std::printf("extract_frame_timestamps_%ds_720p: %.3f s\n", duration, command.seconds);
  std::printf("ffprobe_frame_pts_listing_%ds_720p: %.3f s\n", duration, probeFrames.seconds);
  std::printf("ffprobe_packet_pts_listing_%ds_720p: %.3f s\n", duration, probePackets.seconds);
  // The factor turns seconds into microseconds: 3.6 s over 18000 frames prints 200.00 us.
  std::printf("extract_frame_timestamps_per_frame: %.2f us\n", 1e6 * command.seconds / double(command.count));
  std::printf("ffprobe_frame_pts_listing_per_frame: %.2f us\n", 1e6 * probeFrames.seconds / double(probeFrames.count));

  std::error_code ec;
  // The error code overload does not throw, so a failed removal cannot spoil a finished
  // measurement.
  fs::remove_all(dir, ec);
  return 0;
}
