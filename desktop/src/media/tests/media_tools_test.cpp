// The four media commands against Debian's FFmpeg, on videos made at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "MediaTestSupport.h"
#include "MediaTools.h"

namespace fs = std::filesystem;
using namespace desktop::media;
using namespace desktop::media::testing;

namespace {

// Gives back the text of the MediaError that the call raises, or a marker when it raises nothing.
// Other exception types pass through and fail the test, so each use also checks the type of the
// error.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const MediaError& e) {
    return e.what();
  }
  return "<no error>";
}

// With position 0, rfind can match only at the start, so the rest of the text is not searched.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// Gives one segment more than there are separators: "a | b" gives two, and a text without a
// separator comes back whole as one.
std::vector<std::string> splitSegments(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + sep.size();
  }
}

// Small test videos, each made once per test program on first use.
class MediaToolsTest : public ::testing::Test {
 protected:
  // The folder is a function-local static, shared by the tests of this program and removed at
  // exit. A clip cut from a video in it lands here too, not in the test's own scratch folder.
  static fs::path videoDir() {
    static ScratchDir dir;
    return dir.path();
  }
  // 2 s, 320x240, 25 fps, MPEG-4 with AAC audio.
  static fs::path shortVideo() {
    // Initialising a local static is thread-safe, so threads that ask for the video at once still
    // make it once. At 25 frames per second, 2 s give the 50 frames and the last time of 1.96 that
    // tests below expect.
    static const fs::path p = [] {
      fs::path out = videoDir() / "short.mp4";
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=2", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", out.string()});
      return out;
    }();
    return p;
  }

  // A new runner for each test means its list of calls starts empty. The local-data folder is
  // named but not created, so the commands have to make it, and its name has a space in it.
  void SetUp() override {
    local_ = scratch_ / "local data";
    runner_ = std::make_shared<RecordingRunner>();
    tools_ = std::make_unique<MediaTools>(MediaSettings{kFfmpeg, local_, {}, {}}, runner_);
  }

  ScratchDir scratch_;
  fs::path local_;
  std::shared_ptr<RecordingRunner> runner_;
  std::unique_ptr<MediaTools> tools_;
};

}  // namespace

TEST_F(MediaToolsTest, TimestampsOfVariableFrameRateVideoAreItsPresentationTimes) {
  const fs::path video = scratch_ / "vfr.mkv";
  // Frame N is placed at 0.01 N² + 0.05 N seconds, so frame 3 is at 0.09 + 0.15 = 0.24, and 0.4 s
  // at 25 frames per second give ten frames. Passthrough and the millisecond time base keep these
  // uneven times from being evened out on encoding.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=0.4", "-vf",
          "settb=1/1000,setpts=(N*N*0.01+N*0.05)/TB", "-fps_mode", "passthrough", "-enc_time_base", "1:1000", "-c:v",
          "mpeg4", video.string()});

  const std::vector<double> times = tools_->extractFrameTimestamps(video.string());

  const std::vector<double> expected = {0, 0.06, 0.14, 0.24, 0.36, 0.50, 0.66, 0.84, 1.04, 1.26};
  ASSERT_EQ(times.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-6) << "frame " << i;

  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, kFfmpeg);
  // Fixes the whole argument array. The null output makes FFmpeg decode every frame without
  // writing a file, and the path is one element of its own.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-y", "-i", video.string(), "-vf", "showinfo", "-an", "-f", "null", "-"}));
}

TEST_F(MediaToolsTest, TimestampsOfALongerVideoDoNotStallOnItsOutput) {
  // Several thousand frame lines on standard error: far more than a pipe holds.
  const fs::path video = scratch_ / "long.mkv";
  // 60 s at 100 frames per second are 6000 frames, the last at 5999 / 100 = 59.99. A runner that
  // waited for the exit before reading would hang here, with the child blocked in a write.
  makeVideo(video, "color=c=gray:size=64x48:rate=100:duration=60", {"-c:v", "mpeg4", "-g", "1000"});
  const std::vector<double> times = tools_->extractFrameTimestamps(video.string());
  ASSERT_EQ(times.size(), 6000u);
  EXPECT_NEAR(times.back(), 59.99, 1e-6);
}

TEST_F(MediaToolsTest, UnreadableVideoGivesStatusErrorWithAtMostFiveLines) {
  // Three ways to have no frame: bytes that are no video, a file of length zero, and a valid file
  // that holds sound alone.
  const fs::path garbage = scratch_ / "garbage.mp4";
  writeFile(garbage, std::string(4096, '\x5a'));
  const fs::path empty = scratch_ / "empty.mp4";
  writeFile(empty, "");
  const fs::path audioOnly = scratch_ / "tone.m4a";  // nothing for the video filter to decode
  makeVideo(audioOnly, "sine=frequency=440:duration=1", {"-c:a", "aac"});

  for (const fs::path& file : {garbage, empty, audioOnly}) {
    const std::string err = errorOf([&] { tools_->extractFrameTimestamps(file.string()); });
    const std::string prefix = "No frame timestamps extracted (status: ";
    ASSERT_TRUE(startsWith(err, prefix)) << err;
    const size_t close = err.find("): ");
    ASSERT_NE(close, std::string::npos) << err;
    // Takes what stands between the prefix and "): ", so "(status: 1): " gives "1". The position
    // was asserted first, because the subtraction needs a real one.
    const std::string status = err.substr(prefix.size(), close - prefix.size());
    EXPECT_NE(status, "0") << file;
    const auto segments = splitSegments(err.substr(close + 3), " | ");
    EXPECT_LE(segments.size(), 5u) << err;
    // Exactly five holds because the command does not ask FFmpeg to hide its banner, which fills
    // the head before the actual error is reached.
    EXPECT_EQ(segments.size(), 5u) << "FFmpeg's banner alone is longer than five lines: " << err;
    EXPECT_TRUE(startsWith(segments[0], "ffmpeg version")) << err;
  }
}

TEST_F(MediaToolsTest, ReencodeGives15FpsMpeg4NamedAfterTheStem) {
  const std::string out = tools_->reencodeVideoFps(shortVideo().string(), 15);
  EXPECT_EQ(fs::path(out), local_ / "reencoded" / "short_15fps.mp4");
  ASSERT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(probe(out, "stream=codec_name"), "mpeg4");
  // The source runs at 25 frames per second, so 15 is a real change. The base and the average rate
  // must both show it, which an uneven frame spacing would not give.
  EXPECT_EQ(probe(out, "stream=r_frame_rate"), "15/1");
  EXPECT_EQ(probe(out, "stream=avg_frame_rate"), "15/1");
  EXPECT_EQ(probe(out, "stream=codec_name", "a:0"), "aac");  // audio copied
  EXPECT_EQ(runner_->calls().at(0).args, (std::vector<std::string>{"-y", "-i", shortVideo().string(), "-r", "15",
                                                                   "-c:v", "mpeg4", "-c:a", "copy", out}));

  // Again: the earlier output is overwritten.
  struct stat first {};
  ::stat(out.c_str(), &first);
  EXPECT_EQ(tools_->reencodeVideoFps(shortVideo().string(), 15), out);
  struct stat second {};
  ::stat(out.c_str(), &second);
  // Nanoseconds are compared too, because both runs can finish within the same second.
  EXPECT_TRUE(second.st_mtim.tv_sec != first.st_mtim.tv_sec || second.st_mtim.tv_nsec != first.st_mtim.tv_nsec);
}

// A source already cut short (an unfinished download or copy) is not re-encoded: the copy would
// be a whole, shorter video whose analysis could not tell. The whole video is re-encoded.
TEST_F(MediaToolsTest, ReencodeRefusesASourceCutShort) {
  const fs::path photo = "/usr/share/doc/libdlib19.1/examples/faces/2008_001009.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << "missing " << photo << " (package libdlib19.1)";
  const fs::path whole = scratch_.path() / "face.mkv";
  ffmpeg({"-loop", "1", "-framerate", "15", "-t", "4", "-i", photo.string(), "-vf", "scale=96:72,format=yuv420p",
          "-c:v", "libx264", "-preset", "ultrafast", whole.string()});
  const fs::path cut = scratch_.path() / "partial.mkv";
  fs::copy_file(whole, cut);
  // Matroska states the length in its header at the front of the file, so a quarter of the bytes
  // still claims the full 4 s although most of the pictures are gone.
  fs::resize_file(cut, fs::file_size(cut) / 4);

  EXPECT_EQ(errorOf([&] { tools_->reencodeVideoFps(cut.string(), 15); }),
            "The video file ends before its stated length, as an unfinished download or copy does");
  // The refusal has to come before the start, or a short output could be left behind under the
  // name of a good one.
  EXPECT_TRUE(runner_->calls().empty()) << "FFmpeg was not run";
  EXPECT_FALSE(fs::exists(local_ / "reencoded" / "partial_15fps.mkv"));

  // The uncut file passes, so the refusal above comes from the missing data and not from the
  // format or the codec.
  EXPECT_EQ(fs::path(tools_->reencodeVideoFps(whole.string(), 15)), local_ / "reencoded" / "face_15fps.mkv");
}

TEST_F(MediaToolsTest, ReencodeFailureCarriesFfmpegsText) {
  // A rate of 0 is handed on to FFmpeg, whose own complaint then has to appear in the error text.
  const std::string err = errorOf([&] { tools_->reencodeVideoFps(shortVideo().string(), 0); });
  EXPECT_TRUE(startsWith(err, "FFmpeg failed to re-encode video: ")) << err;
  EXPECT_NE(err.find("Invalid framerate value: 0"), std::string::npos) << err;
}

TEST_F(MediaToolsTest, ThumbnailOfRedBoxGivenInNarrowerCoordinates) {
  // A 1920-wide frame; the box arrives in the coordinates of a 1280-wide frame.
  const fs::path video = scratch_ / "wide.mp4";
  makeVideo(video,
            "color=c=0x808080:size=1920x1080:rate=10:duration=1,drawbox=x=900:y=450:w=300:h=300:color=red:t=fill",
            {"-c:v", "mpeg4", "-q:v", "2"});
  ThumbnailRequest req;
  req.videoPath = video.string();
  req.sessionPath = "/nowhere/session one.csv";
  req.faceId = 3;
  req.targetTimeSeconds = 0.5;
  // The scale is 1920 / 1280 = 1.5, which puts this box on the red square at 900, 450 with sides
  // of 300. With 30 pixels of padding the crop runs from 870 to 1230 across, and those 360 pixels
  // become 200.
  req.face = {600, 300, 200, 200};
  req.assumedNativeWidth = 1280;

  const std::string out = tools_->extractFaceThumbnail(req);

  EXPECT_EQ(fs::path(out), local_ / "face_thumbnails" / "session one_face_3.jpg");
  cv::Mat thumb = cv::imread(out, cv::IMREAD_COLOR);
  ASSERT_EQ(thumb.size(), cv::Size(200, 200));
  const cv::Vec3b centre = thumb.at<cv::Vec3b>(100, 100);  // BGR
  EXPECT_GT(centre[2], 200);
  EXPECT_LT(centre[1], 60);
  EXPECT_LT(centre[0], 60);
  // The 30-pixel padding around the box is the grey background, not red.
  const cv::Vec3b corner = thumb.at<cv::Vec3b>(4, 4);
  // Thumbnail pixel 4 is about pixel 7 of the crop (4 x 360 / 200), well within the 30 grey ones.
  // The tolerance allows for the lossy MPEG-4 and JPEG coding.
  EXPECT_NEAR(corner[0], 128, 20);
  EXPECT_NEAR(corner[1], 128, 20);
  EXPECT_NEAR(corner[2], 128, 20);
  // The filter widens the picture by its sample aspect ratio, so that the crop works on square
  // pixels. With "-update 1" the output name is taken as it stands, not as a numbering pattern.
  EXPECT_EQ(runner_->calls().at(0).args,
            (std::vector<std::string>{"-y", "-ss", "0.5", "-i", video.string(), "-vframes", "1", "-vf",
                                      "scale=w='max(1,round(iw*sar))':h=ih,setsar=1", "-update", "1", out}));
}

// A DV-style recording: a 16:9 picture (853 x 480 as shown) stored in 720 x 480
// pixels that are not square. The face box arrives as the analysis saw it, in
// the shown picture's coordinates, with the shown width; the thumbnail holds
// the box, not a strip above it squeezed to 200 x 200.
TEST_F(MediaToolsTest, ThumbnailOfARecordingWithWidePixelsHoldsTheBox) {
  const fs::path video = scratch_ / "anamorphic.mp4";
  makeVideo(video,
            "color=c=0x808080:size=853x480:rate=10:duration=1,drawbox=x=560:y=300:w=200:h=120:color=red:t=fill,"
            "scale=720:480,setsar=32/27",
            {"-c:v", "mpeg4", "-q:v", "2"});
  ThumbnailRequest req;
  req.videoPath = video.string();
  req.sessionPath = "/x/dv.csv";
  req.faceId = 1;
  req.targetTimeSeconds = 0.5;
  req.face = {560, 300, 200, 120};
  // 720 stored pixels x 32 / 27 round to 853, so the scale is 1 and the crop is 240 x 160 from
  // 540, 280. Without squaring the pixels the scale would be 720 / 853, about 0.84, and y 300
  // would move up to about 253 although the height was never squeezed.
  req.assumedNativeWidth = 853;
  const cv::Mat thumb = cv::imread(tools_->extractFaceThumbnail(req), cv::IMREAD_COLOR);
  ASSERT_EQ(thumb.size(), cv::Size(200, 200));
  // Inside the box: red, also near its top and bottom edges; the padding's corners: grey.
  for (const cv::Point p : {cv::Point(100, 100), cv::Point(100, 40), cv::Point(100, 160), cv::Point(40, 100)}) {
    const cv::Vec3b c = thumb.at<cv::Vec3b>(p);
    EXPECT_GT(c[2], 200) << p;
    EXPECT_LT(c[1], 60) << p;
  }
  for (const cv::Point p : {cv::Point(4, 4), cv::Point(195, 195)}) {
    const cv::Vec3b c = thumb.at<cv::Vec3b>(p);
    EXPECT_NEAR(c[1], 128, 20) << p;
    EXPECT_NEAR(c[2], 128, 20) << p;
  }
}

TEST_F(MediaToolsTest, ThumbnailOfBoxBeyondTheEdgeIsStill200By200) {
  ThumbnailRequest req;
  req.videoPath = shortVideo().string();
  req.sessionPath = "/x/s.csv";
  req.faceId = 0;
  req.targetTimeSeconds = 1;
  // No native width is set, so the scale is 1. In the 320 x 240 frame the crops are the single
  // pixel at 319, 239, then 30 x 30 from 290, 210, then 50 x 50 from 0, 0.
  for (FaceBox box : {FaceBox{5000, 5000, 80, 80}, FaceBox{310, 230, 80, 80}, FaceBox{-400, -400, 10, 10}}) {
    req.face = box;
    const std::string out = tools_->extractFaceThumbnail(req);
    cv::Mat thumb = cv::imread(out, cv::IMREAD_COLOR);
    EXPECT_EQ(thumb.size(), cv::Size(200, 200)) << box.x;
  }
}

TEST_F(MediaToolsTest, SeekPastTheEndIsAnExtractionErrorEvenOverAnEarlierThumbnail) {
  ThumbnailRequest req;
  req.videoPath = shortVideo().string();
  req.sessionPath = "/x/s.csv";
  req.faceId = 1;
  req.face = {100, 100, 50, 50};
  req.targetTimeSeconds = 0.5;
  const std::string out = tools_->extractFaceThumbnail(req);  // an earlier thumbnail at the same path
  ASSERT_TRUE(fs::exists(out));

  // The video is 2 s long, so there is no frame at 100 s. Looking just for a file at the output
  // path would find the earlier thumbnail and return the wrong picture as a success.
  req.targetTimeSeconds = 100;
  const std::string err = errorOf([&] { tools_->extractFaceThumbnail(req); });
  EXPECT_TRUE(startsWith(err, "FFmpeg failed to extract frame: ")) << err;
  EXPECT_NE(err.find("ffmpeg version"), std::string::npos) << "FFmpeg's text is passed on";
}

TEST_F(MediaToolsTest, SpliceFrom12Point4SecondsIsNamedClip12) {
  const fs::path video = scratch_ / "talk.mp4";
  // A key frame comes at least every 10 frames, or 1 s. Copied streams can begin only at a key
  // frame, so the cut may start up to a second before the time asked for.
  makeVideo(video, "testsrc=size=160x120:rate=10:duration=20", {"-c:v", "mpeg4", "-g", "10"});

  const std::string out = tools_->spliceVideo(video.string(), 12.4, 3);

  EXPECT_EQ(fs::path(out), scratch_ / "talk_clip_12.mp4");
  ASSERT_TRUE(fs::is_regular_file(out));
  // The key frame at 12 s lies 0.4 s before the requested 12.4, so the length is only near 3 s;
  // the tolerance covers that.
  EXPECT_NEAR(std::stod(probe(out, "format=duration", "v:0")), 3.0, 0.6);
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, kFfmpeg);  // the configured FFmpeg, not a search-path lookup
  // The clip cutter lets FFmpeg write to this program's own streams and captures nothing, which
  // fits its failure text being a fixed one.
  EXPECT_EQ(calls[0].streams, ChildStreams::Inherit);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-y", "-ss", "12.4", "-t", "3", "-i", video.string(), "-c", "copy", out}));
}

TEST_F(MediaToolsTest, SpliceFailureIsTheFixedText) {
  const fs::path notVideo = scratch_ / "notes.mp4";
  writeFile(notVideo, "not a video at all");
  EXPECT_EQ(errorOf([&] { tools_->spliceVideo(notVideo.string(), 1, 1); }), "FFmpeg failed to slice video");
}

TEST_F(MediaToolsTest, NamesWithShellCharactersAreUsedLiterally) {
  // Passed through a shell, these names would run touch and leave a marker file. The semicolons,
  // quotes, spaces and the ampersand would also split the command.
  const fs::path dir = scratch_ / "odd dir; $(touch PWNED) `touch PWNED2` & x";
  fs::create_directories(dir);
  const std::string stem = "my clip; $(x) %d 'q' \"w\"";
  const fs::path video = dir / (stem + ".mp4");
  fs::copy_file(shortVideo(), video);
  // A relative touch would write into the current folder, so that folder is searched below along
  // with the ones used here.
  const fs::path cwd = fs::current_path();

  EXPECT_EQ(tools_->extractFrameTimestamps(video.string()).size(), 50u);

  ThumbnailRequest req;
  req.videoPath = video.string();
  req.sessionPath = (dir / "sess; $(x) %d.csv").string();
  req.faceId = 7;
  req.targetTimeSeconds = 0.2;
  req.face = {10, 10, 50, 50};
  EXPECT_EQ(fs::path(tools_->extractFaceThumbnail(req)), local_ / "face_thumbnails" / "sess; $(x) %d_face_7.jpg");
  EXPECT_TRUE(fs::is_regular_file(local_ / "face_thumbnails" / "sess; $(x) %d_face_7.jpg"));

  const fs::path reencoded = tools_->reencodeVideoFps(video.string(), 15);
  EXPECT_EQ(reencoded, local_ / "reencoded" / (stem + "_15fps.mp4"));
  EXPECT_TRUE(fs::is_regular_file(reencoded));

  const fs::path clip = tools_->spliceVideo(video.string(), 0.4, 1);
  // The start of 0.4 rounds to 0 for the name, and the clip lands beside its input.
  EXPECT_EQ(clip, dir / (stem + "_clip_0.mp4"));
  EXPECT_TRUE(fs::is_regular_file(clip));

  for (const fs::path& where : {scratch_.path(), dir, cwd, local_}) {
    EXPECT_FALSE(fs::exists(where / "PWNED")) << where;
    EXPECT_FALSE(fs::exists(where / "PWNED2")) << where;
  }
  // The video is one argument: with its '%' (a frame-number pattern to FFmpeg), as this
  // process's descriptor of it.
  const std::string alias = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const auto& call : runner_->calls()) {
    const auto input = std::find(call.args.begin(), call.args.end(), "-i");
    ASSERT_NE(input, call.args.end());
    // The alias holds this process's number, not "self", which would mean FFmpeg's own descriptors
    // once it opens the path; the runner closes those above standard error in the child.
    EXPECT_TRUE(startsWith(*(input + 1), alias)) << *(input + 1);
  }
}

// A video's own texts (its name, a metadata tag) that hold "pts_time:" give no
// frame times of their own: the list is the video's frames, first frame at 0.
// A line break in the name would start a forged frame line; such a name goes to
// FFmpeg as this process's descriptor of the file.
TEST_F(MediaToolsTest, TimesInAVideosNameOrTagsAreNoFrameTimes) {
  const fs::path dir = scratch_ / "hostile";
  fs::create_directories(dir);
  const fs::path tagged = dir / "tagged.mp4";
  // The comment tag holds a complete frame line after a line break. FFmpeg indents the continued
  // lines of a tag, so it does not stand at the start of a line as a real one does.
  ffmpeg({"-i", shortVideo().string(), "-c", "copy", "-metadata", "title=pts_time:5 minutes of talk", "-metadata",
          "comment=line one\n[Parsed_showinfo_0 @ 0x1] n:   0 pts:      0 pts_time:9 x", tagged.string()});
  const std::string forged = "[Parsed_showinfo_0 @ 0x1] n:   0 pts:      0 pts_time:42 ";
  // Both breaks are tried because the collector also accepts a frame line that follows a carriage
  // return, so either one could pass off the rest of the name as a frame.
  for (const fs::path& video : {tagged, dir / "interview pts_time:7 take2.mp4", dir / ("take\n" + forged + ".mp4"),
                                dir / ("take\r" + forged + ".mp4")}) {
    if (!fs::exists(video)) fs::copy_file(shortVideo(), video);
    const std::vector<double> times = tools_->extractFrameTimestamps(video.string());
    // A single forged time would make 51. The first and last values, 0 and 49 / 25 = 1.96, show
    // that none was swapped for a real one either.
    ASSERT_EQ(times.size(), 50u) << video;
    EXPECT_EQ(times.front(), 0.0) << video;
    EXPECT_NEAR(times.back(), 1.96, 1e-6) << video;
  }
}

// A picked file whose name FFmpeg would read as a frame-number pattern is read
// itself, never the files the pattern names; a name without '%' goes as it is.
TEST_F(MediaToolsTest, APercentInTheInputNameIsNoFrameNumberPattern) {
  const fs::path dir = scratch_ / "pattern";
  fs::create_directories(dir);
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-update", "1", (dir / "img%d.jpg").string()});
  // With these three beside it, reading the name as a pattern would find img1 to img3 and list
  // three frames; one frame proves that the file itself was read.
  for (const char* other : {"img1.jpg", "img2.jpg", "img3.jpg"}) fs::copy_file(dir / "img%d.jpg", dir / other);
  EXPECT_EQ(tools_->extractFrameTimestamps((dir / "img%d.jpg").string()).size(), 1u);
  ThumbnailRequest req;
  req.videoPath = (dir / "img%d.jpg").string();
  req.sessionPath = "s.csv";
  req.face = {0, 0, 30, 30};
  EXPECT_TRUE(fs::is_regular_file(tools_->extractFaceThumbnail(req)));
  EXPECT_EQ(tools_->extractFrameTimestamps((dir / "img1.jpg").string()).size(), 1u);
  // Element 2 is the input path, after "-y" and "-i". Without a percent sign it must be the plain
  // path and not a descriptor.
  EXPECT_EQ(runner_->calls().back().args[2], (dir / "img1.jpg").string());
  EXPECT_EQ(tools_->extractFrameTimestamps(shortVideo().string()).size(), 50u);
}

TEST_F(MediaToolsTest, UnsafeOrMissingInputsAreRefusedBeforeAnyProcessStarts) {
  const fs::path folder = scratch_ / "a folder.mp4";
  fs::create_directories(folder);
  const fs::path refused = scratch_ / "refused.mp4";
  fs::copy_file(shortVideo(), refused);
  // Shares the fixture's runner, so the empty call list at the end covers this object too. The
  // policy refuses one path, a perfectly good video, which leaves the policy as the only reason
  // for that refusal.
  MediaTools guarded(MediaSettings{kFfmpeg,
                                   local_,
                                   [&](const fs::path& p) -> std::optional<std::string> {
                                     if (p == refused) return "Access denied: " + p.string();
                                     return std::nullopt;
                                   },
                                   {}},
                     runner_);

  // Options, relative names, protocol forms, an empty text, a missing file, a folder and a refused
  // path. The one with a null byte would end at that byte when used as a C string and name the
  // real short video, so the path checked and the path opened would differ.
  const std::string inputs[] = {
      "-version",
      "-i",
      "relative/clip.mp4",
      "short.mp4",
      "concat:" + shortVideo().string() + "|" + shortVideo().string(),
      "file:" + shortVideo().string(),
      "http://127.0.0.1:9/x.mp4",
      "",
      (scratch_ / "missing.mp4").string(),
      folder.string(),
      shortVideo().string() + std::string(1, '\0') + "tail",
      refused.string(),
  };
  for (const std::string& input : inputs) {
    ThumbnailRequest req;
    req.videoPath = input;
    req.sessionPath = "/x/s.csv";
    const std::function<void()> commands[] = {
        [&] { guarded.extractFrameTimestamps(input); },
        [&] { guarded.extractFaceThumbnail(req); },
        [&] { guarded.reencodeVideoFps(input, 15); },
        [&] { guarded.spliceVideo(input, 1, 1); },
    };
    for (const auto& command : commands) {
      const std::string err = errorOf(command);
      EXPECT_NE(err, "<no error>") << input;
      // Errors from the later stages name FFmpeg in their text, so its absence shows that the
      // input check stopped the command first.
      EXPECT_EQ(err.find("FFmpeg"), std::string::npos) << "refused before FFmpeg: " << err;
    }
  }
  EXPECT_EQ(errorOf([&] { guarded.extractFrameTimestamps((scratch_ / "missing.mp4").string()); }),
            "File not found: " + (scratch_ / "missing.mp4").string());
  EXPECT_EQ(errorOf([&] { guarded.extractFrameTimestamps(refused.string()); }), "Access denied: " + refused.string());
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_FALSE(fs::exists(local_)) << "nothing is created for a refused input";
}

TEST_F(MediaToolsTest, WritesOutsideThePolicyAreRefused) {
  const fs::path video = scratch_ / "in.mp4";
  fs::copy_file(shortVideo(), video);
  MediaTools guarded(MediaSettings{kFfmpeg,
                                   local_,
                                   {},
                                   [&](const fs::path& p) -> std::optional<std::string> {
                                     // Refuses files directly in the scratch folder, where a clip
                                     // of this input would go. Reading stays allowed, so the error
                                     // can only come from the check on the output.
                                     if (p.parent_path() == scratch_.path()) return "Access denied: " + p.string();
                                     return std::nullopt;
                                   }},
                     runner_);
  EXPECT_EQ(errorOf([&] { guarded.spliceVideo(video.string(), 0, 1); }),
            "Access denied: " + (scratch_ / "in_clip_0.mp4").string());
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(MediaToolsTest, SidecarIsBesideTheProgramElseDebians) {
  ScratchDir programDir;
  EXPECT_EQ(defaultFfmpegPath(programDir.path()), fs::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(defaultFfmpegPath({}), fs::path("/usr/bin/ffmpeg"));
  // A file of the right name that may not be executed is passed over, just as a missing one is.
  writeFile(programDir / "ffmpeg", "not executable");
  EXPECT_EQ(defaultFfmpegPath(programDir.path()), fs::path("/usr/bin/ffmpeg"));
  fs::remove(programDir / "ffmpeg");
  // A link to an executable counts, and the answer is the path of the link beside the program, not
  // of its target.
  fs::create_symlink(kFfmpeg, programDir / "ffmpeg");
  const fs::path beside = defaultFfmpegPath(programDir.path());
  EXPECT_EQ(beside, programDir / "ffmpeg");
  // The setting, when given, wins; an empty one counts as not given.
  EXPECT_EQ(configuredFfmpegPath(programDir.path(), std::string("/opt/ff/ffmpeg")), fs::path("/opt/ff/ffmpeg"));
  EXPECT_EQ(configuredFfmpegPath(programDir.path(), std::string()), beside);
  EXPECT_EQ(configuredFfmpegPath(programDir.path(), std::nullopt), beside);

  // The configured copy is the one every command starts, the clip cutter included.
  MediaTools tools(MediaSettings{beside, local_, {}, {}}, runner_);
  EXPECT_FALSE(tools.extractFrameTimestamps(shortVideo().string()).empty());
  tools.spliceVideo(shortVideo().string(), 0, 1);
  // The clip was written beside the shared short video, which the scratch folder of this test does
  // not clean up.
  fs::remove(videoDir() / "short_clip_0.mp4");
  for (const auto& call : runner_->calls()) EXPECT_EQ(call.program, beside);
}

TEST_F(MediaToolsTest, MissingOrBrokenSidecarGivesTheSidecarErrors) {
  ThumbnailRequest req;
  req.videoPath = shortVideo().string();
  req.sessionPath = "/x/s.csv";
  {
    const fs::path missing = scratch_ / "bin" / "ffmpeg";
    MediaTools tools(MediaSettings{missing, local_, {}, {}}, runner_);
    // Three commands give the same text and the clip cutter has a wording of its own. The check
    // comes before the start, so the runner is never asked.
    const std::string want = "FFmpeg sidecar not found: no executable file at " + missing.string();
    EXPECT_EQ(errorOf([&] { tools.extractFrameTimestamps(shortVideo().string()); }), want);
    EXPECT_EQ(errorOf([&] { tools.extractFaceThumbnail(req); }), want);
    EXPECT_EQ(errorOf([&] { tools.reencodeVideoFps(shortVideo().string(), 15); }), want);
    EXPECT_EQ(errorOf([&] { tools.spliceVideo(shortVideo().string(), 0, 1); }),
              "FFmpeg not found or failed: no executable file at " + missing.string());
    EXPECT_TRUE(runner_->calls().empty());
  }
  {
    // Executable but not a program: the start itself fails.
    const fs::path broken = scratch_ / "broken-ffmpeg";
    // The file has the ELF mark and nothing valid behind it, so it passes the check for an
    // executable and the system then refuses to start it. The literal is split because the E would
    // be read as part of the hex escape.
    writeFile(broken, std::string("\x7f"
                                  "ELF garbage"));
    fs::permissions(broken, fs::perms::owner_all);
    MediaTools tools(MediaSettings{broken, local_, {}, {}}, runner_);
    const std::string err = errorOf([&] { tools.extractFrameTimestamps(shortVideo().string()); });
    EXPECT_TRUE(startsWith(err, "FFmpeg failed to run: ")) << err;
    const std::string spliceErr = errorOf([&] { tools.spliceVideo(shortVideo().string(), 0, 1); });
    EXPECT_TRUE(startsWith(spliceErr, "FFmpeg not found or failed: ")) << spliceErr;
  }
}

TEST_F(MediaToolsTest, CommandsRunSideBySide) {
  // Four threads share one MediaTools and one runner, whose list of calls is guarded by a mutex.
  // Each thread has its own face id and so its own thumbnail file; with one id they would
  // overwrite each other's picture.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop goes on changing it while the threads run; the
    // references stay valid until the joins below.
    threads.emplace_back([&, i] {
      ThumbnailRequest req;
      req.videoPath = shortVideo().string();
      req.sessionPath = "/x/s.csv";
      req.faceId = i;
      req.targetTimeSeconds = 0.1 * i;
      req.face = {50, 50, 60, 60};
      if (tools_->extractFrameTimestamps(shortVideo().string()).size() == 50u &&
          fs::exists(tools_->extractFaceThumbnail(req))) {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}
