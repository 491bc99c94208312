#include "MediaTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "MediaText.h"
#include "VideoLength.h"

namespace fs = std::filesystem;

namespace desktop::media {

namespace {

constexpr const char* kDebianFfmpeg = "/usr/bin/ffmpeg";

bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// What a file looks like on disk, to tell whether FFmpeg wrote it.
struct FileMark {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static FileMark of(const fs::path& p) {
    FileMark m;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      m.exists = true;
      m.inode = st.st_ino;
      m.size = st.st_size;
      m.modified = st.st_mtim;
    }
    return m;
  }
  bool sameAs(const FileMark& o) const {
    return exists == o.exists && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

// FFmpeg reads a '%' in an input name as a frame-number pattern: a picked image
// named img%d.jpg would be read as img1.jpg, img2.jpg, ..., files nobody
// permitted. And it writes the input's name to standard error as it is: a line
// break in it would start lines of the name's choosing among FFmpeg's own (a
// forged frame line with a time of its own). Such a file goes to FFmpeg by an
// alias without its name: this process's descriptor of it (/proc/<pid>/fd/<n>),
// which FFmpeg opens as the same file and recognises by its content. The
// descriptor is held while FFmpeg runs; any other name is handed over as it is.
class InputName {
 public:
  explicit InputName(const fs::path& p) : text_(p.string()) {
    if (text_.find_first_of("%\n\r") == std::string::npos) return;
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw MediaError(std::string("Could not open ") + text_ + ": " + std::strerror(errno));
    text_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }
  ~InputName() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputName(const InputName&) = delete;
  InputName& operator=(const InputName&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  int fd_ = -1;
};

// A recording whose pixels are not square (DV, HDV, some broadcast footage:
// a wide picture stored in fewer columns) is analysed as players show it,
// stretched by its sample aspect ratio, and the front-end gets the width it is
// shown at. Its thumbnail frame is stretched the same way, so that one scale
// maps the face box in both directions; square pixels (and an unknown ratio,
// which the filter reads as 1) leave the frame as it is.
constexpr const char* kThumbnailShape = "scale=w='max(1,round(iw*sar))':h=ih,setsar=1";

std::string stemOf(const fs::path& p) { return p.stem().string(); }

std::string extensionOf(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

}  // namespace

fs::path defaultFfmpegPath(const fs::path& programDir) {
  if (!programDir.empty()) {
    const fs::path beside = programDir / "ffmpeg";
    if (isExecutableFile(beside)) return beside;
  }
  return kDebianFfmpeg;
}

fs::path configuredFfmpegPath(const fs::path& programDir, const std::optional<std::string>& setting) {
  if (setting && !setting->empty()) return *setting;
  return defaultFfmpegPath(programDir);
}

fs::path configuredFfmpegPath(const fs::path& programDir) {
  const char* value = std::getenv("KV_FFMPEG");
  return configuredFfmpegPath(programDir, value ? std::optional<std::string>(value) : std::nullopt);
}

fs::path currentProgramDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

MediaTools::MediaTools(MediaSettings settings, std::shared_ptr<ProcessRunner> runner)
    : settings_(std::move(settings)), runner_(runner ? std::move(runner) : std::make_shared<SpawnProcessRunner>()) {}

fs::path MediaTools::checkedInput(const std::string& text) const {
  if (text.find('\0') != std::string::npos) throw MediaError("Refused path: it holds a NUL character");
  const fs::path p(text);
  if (!p.is_absolute()) throw MediaError("Refused path: not an absolute path: " + text);
  // The policy comes first, so that nothing is learnt about places it refuses.
  if (settings_.mayRead) {
    if (auto refusal = settings_.mayRead(p)) throw MediaError(*refusal);
  }
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (!fs::exists(st)) throw MediaError("File not found: " + text);
  if (!fs::is_regular_file(st)) throw MediaError("Not a regular file: " + text);
  return p;
}

void MediaTools::checkWritable(const fs::path& out) const {
  if (settings_.mayWrite) {
    if (auto refusal = settings_.mayWrite(out)) throw MediaError(*refusal);
  }
}

std::optional<std::string> MediaTools::ffmpegProblem() const {
  const fs::path& exe = settings_.ffmpeg;
  if (exe.empty()) return "no FFmpeg executable is configured";
  if (!exe.is_absolute()) return "not an absolute path: " + exe.string();
  if (!isExecutableFile(exe)) return "no executable file at " + exe.string();
  return std::nullopt;
}

fs::path MediaTools::outputFolder(const char* name) const {
  const fs::path dir = settings_.localDataDir / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw MediaError(ec.message() + ": " + dir.string());
  return dir;
}

ProcessResult MediaTools::runSidecar(const std::vector<std::string>& args, const LineSink& errLines) const {
  if (auto problem = ffmpegProblem()) throw MediaError("FFmpeg sidecar not found: " + *problem);
  try {
    return runner_->run(settings_.ffmpeg, args, ChildStreams::Capture, errLines);
  } catch (const ProcessStartError& e) {
    throw MediaError(std::string("FFmpeg failed to run: ") + e.what());
  }
}

std::vector<double> MediaTools::extractFrameTimestamps(const std::string& videoPath) const {
  const fs::path video = checkedInput(videoPath);
  TimestampCollector collector;
  const InputName input(video);
  const ProcessResult result = runSidecar({"-y", "-i", input.text(), "-vf", "showinfo", "-an", "-f", "null", "-"},
                                          [&collector](std::string_view line) { collector.line(line); });
  if (collector.times().empty()) {
    throw MediaError("No frame timestamps extracted (status: " + result.statusText() + "): " + collector.head());
  }
  return collector.times();
}

std::string MediaTools::extractFaceThumbnail(const ThumbnailRequest& request) const {
  const fs::path video = checkedInput(request.videoPath);
  const std::string sessionStem = stemOf(fs::path(request.sessionPath));
  if (sessionStem.find('\0') != std::string::npos) throw MediaError("Refused path: it holds a NUL character");
  const fs::path dir = outputFolder("face_thumbnails");
  const fs::path out = dir / (sessionStem + "_face_" + std::to_string(request.faceId) + ".jpg");
  checkWritable(out);

  const FileMark before = FileMark::of(out);
  const InputName input(video);
  // "-update 1" makes the image writer take the name literally: without it a
  // '%' in the session's name would be read as a frame-number pattern. The
  // frame is written as it is shown (kThumbnailShape): the face box comes in
  // the shown frame's coordinates, as the analysis saw it.
  const ProcessResult result = runSidecar({"-y", "-ss", numberText(request.targetTimeSeconds), "-i", input.text(),
                                           "-vframes", "1", "-vf", kThumbnailShape, "-update", "1", out.string()});
  const std::string err = lossyUtf8(result.err);
  if (!result.success()) throw MediaError("FFmpeg failed to extract frame: " + err);
  // A seek past the end exits successfully without writing a frame; an earlier
  // thumbnail at the same path must not be taken for this one.
  const FileMark after = FileMark::of(out);
  if (!after.exists || after.sameAs(before)) throw MediaError("FFmpeg failed to extract frame: " + err);

  try {
    writeFaceThumbnail(out, request.face, request.assumedNativeWidth);
  } catch (const std::exception& e) {
    throw MediaError(e.what());
  }
  return out.string();
}

std::string MediaTools::reencodeVideoFps(const std::string& inputPath, int64_t targetFps) const {
  const fs::path input = checkedInput(inputPath);
  const fs::path dir = outputFolder("reencoded");
  const std::string fps = std::to_string(targetFps);
  const fs::path out = dir / (stemOf(input) + "_" + fps + "fps." + extensionOf(input));
  checkWritable(out);
  const InputName name(input);
  // A source already cut short (an unfinished download or copy) is not copied: the copy would be
  // a whole, shorter video, whose analysis could not tell. The source analysed itself says so.
  if (kvbridge::video_length(name.text()).short_of_stated())
    throw MediaError("The video file ends before its stated length, as an unfinished download or copy does");
  const ProcessResult result =
      runSidecar({"-y", "-i", name.text(), "-r", fps, "-c:v", "mpeg4", "-c:a", "copy", out.string()});
  if (!result.success()) throw MediaError("FFmpeg failed to re-encode video: " + lossyUtf8(result.err));
  return out.string();
}

std::string MediaTools::spliceVideo(const std::string& inputPath, double startTime, double duration) const {
  const fs::path input = checkedInput(inputPath);
  const fs::path out =
      input.parent_path() / (stemOf(input) + "_clip_" + wholeNumberText(startTime) + "." + extensionOf(input));
  checkWritable(out);
  if (auto problem = ffmpegProblem()) throw MediaError("FFmpeg not found or failed: " + *problem);
  ProcessResult result;
  const InputName name(input);
  try {
    result = runner_->run(
        settings_.ffmpeg,
        {"-y", "-ss", numberText(startTime), "-t", numberText(duration), "-i", name.text(), "-c", "copy", out.string()},
        ChildStreams::Inherit);
  } catch (const ProcessStartError& e) {
    throw MediaError(std::string("FFmpeg not found or failed: ") + e.what());
  }
  if (!result.success()) throw MediaError("FFmpeg failed to slice video");
  return out.string();
}

}  // namespace desktop::media
