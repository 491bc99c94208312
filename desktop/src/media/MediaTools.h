#pragma once
// The media tools of the desktop backend: frame timestamps, face thumbnails,
// frame-rate re-encoding and clip cutting, all done by FFmpeg.
//
// FFmpeg is the configured executable (see defaultFfmpegPath), started with an
// argument array and never through a shell. Every input must be an absolute
// path of an existing regular file that the path policy allows, so a name that
// FFmpeg would read as an option ("-version") or a protocol ("concat:...",
// "http://...") never reaches it; output names are built from the input's file
// stem only. Failures are raised as MediaError whose text is the answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "Thumbnail.h"

namespace desktop::media {

class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Answers an error text when the path may not be used, nothing when it may.
using PathPolicy = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct MediaSettings {
  std::filesystem::path ffmpeg;        // the FFmpeg executable (absolute)
  std::filesystem::path localDataDir;  // the application's local-data folder
  PathPolicy mayRead;                  // inputs; empty allows every path
  PathPolicy mayWrite;                 // files written; empty allows every path
};

// The FFmpeg shipped beside the program when there is one, else Debian's.
std::filesystem::path defaultFfmpegPath(const std::filesystem::path& programDir);
// The FFmpeg setting: the value of KV_FFMPEG (`setting`) when it is given and
// not empty, else defaultFfmpegPath(programDir). A relative or missing path is
// kept as given; the commands then answer that FFmpeg was not found.
std::filesystem::path configuredFfmpegPath(const std::filesystem::path& programDir,
                                           const std::optional<std::string>& setting);
// The same with the setting read from the environment.
std::filesystem::path configuredFfmpegPath(const std::filesystem::path& programDir);
// The folder of the running program.
std::filesystem::path currentProgramDir();

struct ThumbnailRequest {
  std::string videoPath;
  std::string sessionPath;  // only its file stem is used, to name the thumbnail
  int64_t faceId = 0;
  double targetTimeSeconds = 0;
  FaceBox face;
  double assumedNativeWidth = 0;
};

class MediaTools {
 public:
  explicit MediaTools(MediaSettings settings, std::shared_ptr<ProcessRunner> runner = nullptr);

  // Presentation time in seconds of every decoded frame, in FFmpeg's order.
  std::vector<double> extractFrameTimestamps(const std::string& videoPath) const;
  // <local data>/face_thumbnails/<session stem>_face_<id>.jpg, 200 x 200.
  std::string extractFaceThumbnail(const ThumbnailRequest& request) const;
  // <local data>/reencoded/<stem>_<fps>fps.<ext>, MPEG-4 video, audio copied. A source whose
  // data ends before the length it states (an unfinished download or copy) is refused.
  std::string reencodeVideoFps(const std::string& inputPath, int64_t targetFps) const;
  // <input folder>/<stem>_clip_<whole start>.<ext>, streams copied.
  std::string spliceVideo(const std::string& inputPath, double startTime, double duration) const;

  const MediaSettings& settings() const { return settings_; }

 private:
  std::filesystem::path checkedInput(const std::string& text) const;
  void checkWritable(const std::filesystem::path& out) const;
  std::optional<std::string> ffmpegProblem() const;
  std::filesystem::path outputFolder(const char* name) const;
  ProcessResult runSidecar(const std::vector<std::string>& args, const LineSink& errLines = {}) const;

  MediaSettings settings_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace desktop::media
