// The media commands through the loopback transport: wired to the media tools,
// behind the path policy, with their outputs granted to the front-end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/ServedApp.h"

namespace kvtest {
namespace {

// Gives each test its own folder, a running program and a short real video inside the data folder,
// where the path policy lets the commands read it. Dialogs take their answers from answers.jsonl,
// which starts empty.
class MediaCommands : public ::testing::Test {
 protected:
  MediaCommands() {
    std::ofstream(tmp.path() / "answers.jsonl");
    fs::create_directories(app.data_dir());
    video = app.data_dir() / "clip.mp4";
    // One second at 15 frames per second gives the 15 frames that the timestamp test counts. The
    // single quotes keep a path with spaces as one shell argument.
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=15 -t 1 -pix_fmt yuv420p '" + video.string() +
        "'";
    // Throwing from the fixture's constructor fails the test before its body can run against a
    // missing video.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the test video");
  }
  // `tmp` has to stay declared before `app`: members are built in this order and `app` uses
  // `tmp.path()`. Destruction runs the other way, so the folder outlasts the program.
  TempDir tmp;
  ServedApp app{tmp.path(), {{"KV_DIALOG_ANSWERS", (tmp.path() / "answers.jsonl").string()}}};
  fs::path video;
};

TEST_F(MediaCommands, TimestampsAndReencodedCopy) {
  Reply times = app.invoke("extract_frame_timestamps", {{"videoPath", video.string()}});
  ASSERT_TRUE(times.ok) << times.error;
  ASSERT_EQ(times.value.size(), 15u);
  // The second frame of a 15 fps video is due at 1/15 s, about 0.0667, so the times are in seconds
  // and start at the first frame.
  EXPECT_NEAR(times.value[1].get<double>(), 1.0 / 15, 1e-3);

  Reply copy = app.invoke("reencode_video_fps", {{"inputPath", video.string()}, {"targetFps", 15}});
  ASSERT_TRUE(copy.ok) << copy.error;
  // The output goes to a subfolder of the data folder and is named after the input's stem and the
  // rate: clip.mp4 at 15 becomes clip_15fps.mp4.
  EXPECT_EQ(copy.value, (app.data_dir() / "reencoded" / "clip_15fps.mp4").string());
  EXPECT_TRUE(app.invoke("delete_file", {{"path", copy.value}}).ok);
}

TEST_F(MediaCommands, InputsPassThePathPolicy) {
  // One argument object serves all three commands: it carries the path under both `videoPath` and
  // `inputPath`, so whichever key a command reads, it meets the forbidden file.
  for (const char* command : {"extract_frame_timestamps", "reencode_video_fps", "splice_video"}) {
    Reply r = app.invoke(command, {{"videoPath", "/etc/passwd"},
                                   {"inputPath", "/etc/passwd"},
                                   {"targetFps", 15},
                                   {"startTime", 0},
                                   {"duration", 1}});
    EXPECT_EQ(r.error, "Path not permitted") << command;
  }
}

TEST_F(MediaCommands, AClipOfAPickedVideoIsTheFrontEndsToRead) {
  const fs::path picked = tmp.path() / "home" / "picked.mp4";
  fs::copy_file(video, picked);
  // Adds one JSON line, the answer for the next dialog. The stream closes with the statement, so
  // the line is in the file before the command is sent.
  std::ofstream(tmp.path() / "answers.jsonl", std::ios::app) << nlohmann::json(picked.string()).dump() << "\n";
  ASSERT_EQ(app.invoke("select_analysis_file").value, picked.string());
  Reply clip = app.invoke("splice_video", {{"inputPath", picked.string()}, {"startTime", 0.4}, {"duration", 0.5}});
  ASSERT_TRUE(clip.ok) << clip.error;
  // The clip is written beside its source, in a folder that is not open to the front-end as a
  // whole. The read below therefore works only if splicing grants the new file as well.
  EXPECT_EQ(clip.value, (tmp.path() / "home" / "picked_clip_0.mp4").string());
  EXPECT_TRUE(app.invoke("read_video_binary", {{"path", clip.value}}).ok);
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// With `KV_FFMPEG` naming a file that does not exist, both commands must fail and report that
// path, even on a machine with ffmpeg installed. The wording before the colon differs by command,
// the reason after it is the same.
TEST(MediaCommandsSetting, FfmpegIsTheConfiguredExecutable) {
  TempDir tmp;
  std::ofstream(tmp.path() / "answers.jsonl");
  const fs::path missing = tmp.path() / "no-such" / "ffmpeg";
  ServedApp app{tmp.path(),
                {{"KV_DIALOG_ANSWERS", (tmp.path() / "answers.jsonl").string()}, {"KV_FFMPEG", missing.string()}}};
  fs::create_directories(app.data_dir());
  const fs::path input = app.data_dir() / "clip.mp4";
  // The content does not matter, but the file must exist in the data folder, so that the error
  // comes from the executable and not from the path policy.
  std::ofstream(input) << "never read";
  Reply times = app.invoke("extract_frame_timestamps", {{"videoPath", input.string()}});
  EXPECT_EQ(times.error, "FFmpeg sidecar not found: no executable file at " + missing.string());
  Reply clip = app.invoke("splice_video", {{"inputPath", input.string()}, {"startTime", 0}, {"duration", 1}});
  EXPECT_EQ(clip.error, "FFmpeg not found or failed: no executable file at " + missing.string());
}

}  // namespace
}  // namespace kvtest
