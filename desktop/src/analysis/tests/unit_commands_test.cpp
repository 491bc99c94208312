// The analysis commands over the scripted facade: texts, call order, locks,
// the library thread, and the mends around reset, abort and recording.
#include <algorithm>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "AnalysisCommands.h"
#include "core/Base64.h"
#include "CommandErrors.h"
#include "FakeLibrary.h"
#include "FakeScript.h"
#include "FrameImage.h"
#include "sdk_bridge.h"

namespace kvdesk::analysis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakelib::read;
using fakelib::script;
using fakelib::wait_until;

// Builds a frame the way a caller sends it: a solid-colour picture, JPEG-encoded and wrapped as a
// base64 data URL. The colour is in OpenCV's BGR order, so blue is 40 and red is 120; the
// live-frame test reads the first byte back to tell the two orders apart.
std::string jpeg_frame_text(int w, int h) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(40, 80, 120));
  std::vector<uchar> buf;
  cv::imencode(".jpg", m, buf);
  return "data:image/jpeg;base64," +
         kvdesk::base64_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// Gives each test an initialised library and an empty call log. The library, the fake's script and
// the recording state are reached through free functions and outlive a test, so both SetUp and
// TearDown put them back rather than trusting the previous test to have done so.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("kv_analysis_unit_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // The lambda holds the fixture's pointer, so copies of env_ made by a test still resolve to
    // this fixture's folder and must not outlive it. The appdata folder is not created here; the
    // commands are expected to make it.
    env_.data_dir = [this] { return dir_ / "appdata"; };
    sdk_cleanup();
    fakelib::clear();
    ASSERT_EQ(initialize_sdk(json::object(), env_), "SDK Initialized on Main Thread");
    // The second clear drops the calls made by the setup's own initialisation, so the counts in a
    // test start at zero.
    fakelib::clear();
  }
  void TearDown() override {
    // Abort comes first so that an analysis left running by a failed test is told to end before
    // the recording is stopped and the library is torn down.
    sdk_abort();
    if (recording_active()) stop_recording(json::object(), env_);
    sdk_cleanup();
    fakelib::clear();
    fs::remove_all(dir_);
  }
  // A video long enough to be still running when the test acts (the fake's
  // run takes 20 ms a frame).
  std::string slow_video(int frames) {
    // SetUp removes the folder without making it again, so it has to be created before ffmpeg can
    // write into it.
    fs::create_directories(dir_);
    const fs::path out = dir_ / ("slow_" + std::to_string(frames) + ".avi");
    // Motion JPEG codes each frame by itself, so the frames before a cut can still be decoded when
    // a test truncates the file. The command needs ffmpeg on the PATH.
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=15 "
        "-frames:v " +
        std::to_string(frames) + " -c:v mjpeg '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The delay is installed in the fake, not in the video: 200 frames take at least 4 seconds and
    // 40 frames at least 0.8. A test that clears the fake and still needs a slow run sets the
    // delay again.
    script([](auto& s) { s.on_run = [] { std::this_thread::sleep_for(20ms); }; });
    return out.string();
  }

  fs::path dir_;
  AnalysisEnv env_;
};

TEST_F(Commands, InitialiseRunsOnOneDedicatedThreadAndReinitialisesTheSameObject) {
  EXPECT_EQ(initialize_sdk(json::object(), env_), "SDK Initialized on Main Thread");
  EXPECT_EQ(initialize_sdk(json::object(), env_), "SDK Initialized on Main Thread");
  // The object was constructed in SetUp, before the log was cleared, so a constructor call seen
  // here would mean a second object.
  EXPECT_EQ(fakelib::count("ctor"), 0) << "no second library object";
  EXPECT_EQ(fakelib::count("init"), 2);
  const auto threads = read(&fakelib::State::init_threads);
  ASSERT_EQ(threads.size(), 2u);
  // Two checks are needed: the init thread is not the caller's, and both inits ran on the same
  // one. Either alone would also pass with a wrong threading scheme.
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
  script([](auto& s) { s.init_code = 7; });
  EXPECT_EQ(error_of([&] { return initialize_sdk(json::object(), env_); }), "Init failed with code: 7");
  // The library's own account of the failure follows the code.
  script([](auto& s) { s.init_error = "Face detector could not be initialised (code 7)."; });
  EXPECT_EQ(error_of([&] { return initialize_sdk(json::object(), env_); }),
            "Init failed with code: 7 (Face detector could not be initialised (code 7).)");
}

TEST_F(Commands, InitialiseDuringAVideoWaitsOffTheCallersThreadForTheVideoToEnd) {
  const std::string video = slow_video(40);
  // The future from std::async waits in its destructor, so if an assertion leaves the test early
  // the analysis still finishes before the captured video string is destroyed.
  auto running = std::async(std::launch::async, [&] { return run_video_analysis({{"videoPath", video}}, env_); });
  // Three frames seen means the analysis really holds the library. About 37 of the 40 frames are
  // then left, some 740 ms, which gives the 100 ms check below a wide margin.
  ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 3; }));
  const auto start = Clock::now();
  EXPECT_EQ(initialize_sdk(json::object(), env_), "SDK Initialized on Main Thread");
  EXPECT_GT(Clock::now() - start, 100ms) << "init waited for the library";
  // The log is read after the analysis has returned, so its closing calls are in it; get also
  // rethrows any error the analysis raised.
  running.get();
  // The init comes after every frame of the video; it may come before or after the video's
  // closing stop_write, which runs under the bridge lock alone.
  const auto calls = fakelib::calls_without({"set_image"});
  // The search runs backwards, so a smaller distance from rbegin means a later call. For a log
  // ending in run, init, stop_write, init is at distance 1 and the last run at 2, and 1 < 2 shows
  // that init came later.
  const auto last_run = std::find(calls.rbegin(), calls.rend(), "run");
  const auto init = std::find(calls.rbegin(), calls.rend(), "init");
  ASSERT_NE(init, calls.rend());
  EXPECT_LT(init - calls.rbegin(), last_run - calls.rbegin()) << "init came after the whole video";
  EXPECT_EQ(fakelib::count("init"), 1);
  EXPECT_EQ(fakelib::count("run"), 40);
}

TEST_F(Commands, LiveFrameTextsThatCannotBeDecoded) {
  EXPECT_EQ(error_of([&] { return process_live_frame({{"frame", ""}}, env_); }), "Empty frame string received");
  // A header with nothing after the comma is a different case from an empty string and has its own
  // message.
  EXPECT_EQ(error_of([&] {
              return process_live_frame({{"frame", "data:image/jpeg;base64,"}}, env_);
            }),
            "Decoded image bytes are empty");
  testing::internal::CaptureStdout();
  EXPECT_EQ(error_of([&] {
              // The first three characters of QUJ* are valid base64 and the star at index 3 is
              // not. The offset is counted after the header, while the logged length covers the
              // whole text: 23 header characters plus 4 make 27.
              return process_live_frame({{"frame", "data:image/jpeg;base64,QUJ*"}}, env_);
            }),
            "Invalid base64 input at offset 3");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(">>> [LIVE] Processing frame. String len: 27\n"), std::string::npos) << out;
  EXPECT_NE(out.find("!!! [LIVE] Base64 Decode Fail: Invalid base64 input at offset 3\n"), std::string::npos) << out;
  // QUJD is valid base64 for the three bytes ABC, so decoding succeeds and the refusal comes from
  // the image check.
  EXPECT_EQ(error_of([&] {
              return process_live_frame({{"frame", "data:x,QUJD"}}, env_);
            }),
            "Unsupported image format: frames must be JPEG or PNG");
  // With the key absent altogether, just the mention of the key is checked, not the full wording.
  EXPECT_NE(error_of([&] { return process_live_frame(json::object(), env_); }).find("frame"), std::string::npos);
  // None of the refused texts got as far as an analysis run.
  EXPECT_EQ(fakelib::count("run"), 0);
}

TEST_F(Commands, LiveFrameIsAnalysedAndAnsweredWithTheRecord) {
  tvk::QuorinPredictions face;
  face.face_id = {1, 1, true, "", ""};
  // The valence of 0.5 appears in two scales in the answer: 75 in the allFaces entry, which fits
  // (0.5 + 1) * 50, and the unchanged 0.5 at the top level.
  face.valence = 0.5f, face.affect_valid = true, face.valence_confidence = 0.9f;
  face.emotion_zones.current = "Happy", face.emotion_zones.valid = true;
  // The x values run from 10 to 77 and the y values from 20 to 87. The face box is taken from
  // these extremes, hence x = 10 and w = 77 - 10 = 67 below.
  for (int i = 0; i < 68; ++i) face.landmarks.x.push_back(10.0f + i), face.landmarks.y.push_back(20.0f + i);
  face.landmarks.valid = true;
  script([&](auto& s) { s.predictions = {face}; });
  // A data URL, and a text of three fields whose middle one is the image.
  const std::string text = jpeg_frame_text(64, 48);
  // Base64 has no comma in its alphabet, so cutting after the first comma leaves the whole image
  // as the middle field.
  const std::string three = "x," + text.substr(text.find(',') + 1) + ",tail";
  for (const std::string& frame : {text, three}) {
    fakelib::clear();
    // The prediction is scripted again after each clear, so the second pass does not depend on
    // what the clear leaves behind.
    script([&](auto& s) { s.predictions = {face}; });
    testing::internal::CaptureStdout();
    const json r = process_live_frame({{"frame", frame}}, env_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">>> [LIVE] Dimensions: 64x48\n"), std::string::npos) << out;
    ASSERT_EQ(r["allFaces"].size(), 1u);
    EXPECT_EQ(r["allFaces"][0]["id"], 1);
    EXPECT_EQ(r["allFaces"][0]["valence"], 75.0);
    EXPECT_EQ(r["allFaces"][0]["emotion"], "Happy");
    EXPECT_EQ(r["allFaces"][0]["x"], 10.0);
    EXPECT_EQ(r["allFaces"][0]["w"], 67.0);
    EXPECT_EQ(r["faceId"], 1);
    EXPECT_EQ(r["valence"], 0.5);
    EXPECT_EQ(r["attentionLabel"], "Focused");
    EXPECT_EQ(r["emotionZones"]["dominant"], "Happy");
    const auto imgs = read(&fakelib::State::images);
    ASSERT_EQ(imgs.size(), 1u);
    EXPECT_EQ(imgs[0].width, 64);
    EXPECT_EQ(imgs[0].height, 48);
    // JPEG is lossy, so the value is compared with a tolerance. With red first the byte would be
    // near 120, far outside 40 plus or minus 6.
    EXPECT_NEAR(imgs[0].first_byte, 40, 6) << "blue first: BGR";
  }
}

TEST_F(Commands, LiveFramesWhileARecordingStartsAreSkipped) {
  auto starting = std::async(std::launch::async, [&] { return start_recording(json::object(), env_); });
  // The frame has to arrive between the start of the command and its completion, so the test polls
  // the starting flag instead of sleeping for a guessed time.
  ASSERT_TRUE(wait_until([] { return recording_starting(); }));
  const json r = process_live_frame({{"frame", jpeg_frame_text(64, 48)}}, env_);
  EXPECT_EQ(r, (json{{"skipped", true}}));
  const std::string path = starting.get();
  EXPECT_EQ(fs::path(path).parent_path(), dir_ / "appdata");
  // This is the complete log, so it also proves that the skipped frame set no image and ran no
  // analysis.
  EXPECT_EQ(fakelib::calls_without({}), (std::vector<std::string>{"reset", "set_output_path", "start_write"}));
  EXPECT_TRUE(recording_active());
  stop_recording(json::object(), env_);
  EXPECT_FALSE(recording_active());
  EXPECT_EQ(fakelib::calls_without({}).back(), "stop_write");
}

TEST_F(Commands, RecordingThatCannotStartReportsIt) {
  // A non-zero code makes the start fail. It stays in force for the rest of the test, while the
  // error text is added and removed around it.
  script([](auto& s) { s.start_write_code = 1; });
  EXPECT_EQ(error_of([&] { return start_recording(json::object(), env_); }), "SDK failed to start recording");
  // With the library's reason, when it gives one.
  script([](auto& s) { s.write_error = "Error opening CSV file: /d/x.csv: Read-only file system"; });
  EXPECT_EQ(error_of([&] { return start_recording(json::object(), env_); }),
            "SDK failed to start recording (Error opening CSV file: /d/x.csv: Read-only file system)");
  // Preparing an analysis opens the same writer but words its failure differently; the library's
  // reason is appended in brackets in the same way.
  EXPECT_EQ(error_of([&] {
              return prepare_analysis({{"fps", 15}, {"outputName", "n"}}, env_);
            }),
            "SDK: Failed to initialize CSV writer (Error opening CSV file: /d/x.csv: Read-only file system)");
  script([](auto& s) { s.write_error.clear(); });
  // A failed start must leave the recording state off, or later commands would try to stop a
  // recording that does not exist.
  EXPECT_FALSE(recording_active());
  AnalysisEnv nowhere;
  // The start code is still 1 here, yet the folder's error is the one reported: the folder is
  // resolved before the writer is started, and its exception text passes through unchanged.
  nowhere.data_dir = []() -> fs::path { throw std::runtime_error("unknown path"); };
  EXPECT_EQ(error_of([&] { return start_recording(json::object(), nowhere); }), "unknown path");
}

// Needs no library, so it does without the fixture. The name is chosen by looking at which files
// exist; the test creates each file itself to make the next call move on, and the numbering starts
// at 2.
TEST(LiveSessionPath, ASecondRecordingInTheSameSecondGetsItsOwnName) {
  const fs::path dir = fs::temp_directory_path() / ("kv_live_names_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EXPECT_EQ(live_session_path(dir, "20260101_120000"), dir / "live_session_20260101_120000.csv");
  std::ofstream(dir / "live_session_20260101_120000.csv") << "x";
  EXPECT_EQ(live_session_path(dir, "20260101_120000"), dir / "live_session_20260101_120000_2.csv");
  std::ofstream(dir / "live_session_20260101_120000_2.csv") << "x";
  EXPECT_EQ(live_session_path(dir, "20260101_120000"), dir / "live_session_20260101_120000_3.csv");
  // Another second has no file yet, so it gets the plain name without a number.
  EXPECT_EQ(live_session_path(dir, "20260101_120001"), dir / "live_session_20260101_120001.csv");
  fs::remove_all(dir);
}

TEST_F(Commands, InitialiseDuringARecordingStopsItFirst) {
  start_recording(json::object(), env_);
  ASSERT_TRUE(recording_active());
  fakelib::clear();
  EXPECT_EQ(initialize_sdk(json::object(), env_), "SDK Initialized on Main Thread");
  // The order matters: the writer is closed before the library is initialised again, so the
  // recording's file is finished first.
  EXPECT_EQ(fakelib::calls_without({}), (std::vector<std::string>{"stop_write", "init"}));
  EXPECT_FALSE(recording_active());
  // Without a recording nothing is stopped.
  fakelib::clear();
  initialize_sdk(json::object(), env_);
  EXPECT_EQ(fakelib::calls_without({}), (std::vector<std::string>{"init"}));
}

TEST_F(Commands, PrepareAnalysisWritesIntoTheDataFolderOrTheGivenOne) {
  // A null customDir counts as no folder given, and the results go to the data folder.
  const json path = prepare_analysis({{"fps", 15}, {"outputName", "analysis_clip"}, {"customDir", nullptr}}, env_);
  EXPECT_EQ(path, (dir_ / "appdata" / "analysis_clip.csv").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "appdata"));
  // The exact order is part of the contract: the frame rate and the path are set after the reset
  // and before the writer starts.
  EXPECT_EQ(fakelib::calls_without({}),
            (std::vector<std::string>{"reset", "set_video_fps", "set_output_path", "start_write"}));
  EXPECT_EQ(read(&fakelib::State::fps), 15.0f);
  EXPECT_EQ(read(&fakelib::State::output_path), path.get<std::string>());

  // Neither level of this folder exists yet, so the command has to create the whole chain.
  const fs::path batch = dir_ / "batch" / "deep";
  EXPECT_EQ(prepare_analysis({{"fps", 29.97}, {"outputName", "b"}, {"customDir", batch.string()}}, env_),
            (batch / "b.csv").string());
  EXPECT_TRUE(fs::is_directory(batch));
  // The rate arrives as a JSON double and is stored as a float, so the comparison uses the float
  // literal.
  EXPECT_EQ(read(&fakelib::State::fps), 29.97f);
}

// A batch writes into one folder: clip.mp4 and clip.mov (one output name) keep
// a results file each. The data folder's single analysis is replaced as before.
TEST_F(Commands, BatchVideosOfOneNameKeepTheirOwnResults) {
  const fs::path batch = dir_ / "batch";
  const json args = {{"fps", 30}, {"outputName", "analysis_clip"}, {"customDir", batch.string()}};
  const json first = prepare_analysis(args, env_);
  EXPECT_EQ(first, (batch / "analysis_clip.csv").string());
  // The file is written by the test because its presence on disk is what pushes the second
  // preparation to the _2 name. The content is read back later to show that the first results were
  // left alone.
  std::ofstream(first.get<std::string>()) << "first video's results";
  const json second = prepare_analysis(args, env_);
  EXPECT_EQ(second, (batch / "analysis_clip_2.csv").string());
  EXPECT_EQ(read(&fakelib::State::output_path), second.get<std::string>());
  std::ifstream in(first.get<std::string>());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first video's results");

  const json single = {{"fps", 30}, {"outputName", "analysis_clip"}, {"customDir", nullptr}};
  const json again = prepare_analysis(single, env_);
  // The same file-exists situation in the data folder gives the same path again, with no number
  // added.
  std::ofstream(again.get<std::string>()) << "x";
  EXPECT_EQ(prepare_analysis(single, env_), again);
}

TEST_F(Commands, PrepareAnalysisRefusals) {
  // Covers a climb to the parent, both kinds of separator, the bare parent name and the empty
  // name. For the empty one the message ends right after the colon and space.
  for (const char* name : {"../escape", "a/b", "..", "", "x\\y"}) {
    EXPECT_EQ(error_of([&] {
                return prepare_analysis({{"fps", 15}, {"outputName", name}}, env_);
              }),
              std::string("Invalid file name: ") + name);
  }
  // With a code but no error text from the library, the message carries no brackets.
  script([](auto& s) { s.start_write_code = 1; });
  EXPECT_EQ(error_of([&] {
              return prepare_analysis({{"fps", 15}, {"outputName", "n"}}, env_);
            }),
            "SDK: Failed to initialize CSV writer");
  // A folder that cannot be made.
  fs::create_directories(dir_);
  // A regular file stands where a parent folder is needed, so creating file/sub fails whatever the
  // user's rights. Just part of the message is checked, because the system's wording differs
  // between platforms.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_NE(error_of([&] {
              return prepare_analysis(
                  {{"fps", 15}, {"outputName", "n"}, {"customDir", (dir_ / "file" / "sub").string()}}, env_);
            }).find("os error"),
            std::string::npos);
  // The path policy decides about a named folder.
  AnalysisEnv guarded = env_;
  // Replaces the path check alone; the copied data_dir still points at this fixture. Both the
  // output folder and the video path are shown to go through the check, and its exception text
  // reaches the caller unchanged.
  guarded.check_path = [](const std::string&) -> fs::path { throw std::runtime_error("Path not permitted"); };
  EXPECT_EQ(error_of([&] {
              return prepare_analysis({{"fps", 15}, {"outputName", "n"}, {"customDir", "/etc"}}, guarded);
            }),
            "Path not permitted");
  EXPECT_EQ(error_of([&] {
              return run_video_analysis({{"videoPath", "/etc/passwd"}}, guarded);
            }),
            "Path not permitted");
}

TEST_F(Commands, MissingVideoIsSdkError3AfterTheWriterWasStopped) {
  // Opens a writer so that there is one to close; the clear that follows leaves just the calls of
  // the failing run in the log.
  prepare_analysis({{"fps", 15}, {"outputName", "n"}}, env_);
  fakelib::clear();
  const auto start = Clock::now();
  EXPECT_EQ(error_of([&] {
              return run_video_analysis({{"videoPath", (dir_ / "missing.mp4").string()}}, env_);
            }),
            "SDK Error: 3");
  // The error for a missing video is not immediate: the command takes at least half a second
  // before it gives up.
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_EQ(fakelib::calls_without({}), (std::vector<std::string>{"stop_write"}));
  EXPECT_EQ(error_of([&] {
              // The explicit length of 3 keeps the nul inside the string; built from the literal
              // alone it would end after the a. The reported position is the zero-based index, 1.
              return run_video_analysis({{"videoPath", std::string("a\0b", 3)}}, env_);
            }),
            "nul byte found in provided data at position: 1");
  // With the library gone the code is 2 instead of 3, so the two failures can be told apart.
  sdk_cleanup();
  EXPECT_EQ(error_of([&] { return run_video_analysis({{"videoPath", "x.mp4"}}, env_); }), "SDK Error: 2");
}

// A results file the library could not write in full (a full disk) is an error,
// never a finished analysis or session; the video's own error comes first.
TEST_F(Commands, ResultsFileCutShortIsReportedNotAnsweredAsFinished) {
  const std::string video = slow_video(3);
  const std::string why = "Error writing CSV file: /x/n.csv: No space left on device";
  prepare_analysis({{"fps", 15}, {"outputName", "n"}}, env_);
  // Set after the preparation, so the writer opens normally and the fault shows up when the
  // results are closed.
  script([&](auto& s) { s.write_error = why; });
  EXPECT_EQ(error_of([&] {
              return run_video_analysis({{"videoPath", video}}, env_);
            }),
            "Results file incomplete: " + why);
  // Both faults are present here, the missing video and the write error, and the video's code is
  // the one reported.
  EXPECT_EQ(error_of([&] {
              return run_video_analysis({{"videoPath", (dir_ / "missing.mp4").string()}}, env_);
            }),
            "SDK Error: 3");

  // The write error is still scripted but the start code is 0, so the recording starts: the start
  // is judged by the code, and the text just explains a failure.
  start_recording(json::object(), env_);
  EXPECT_EQ(error_of([&] { return stop_recording(json::object(), env_); }), "Results file incomplete: " + why);
  // Stopping threw, yet the recording has ended. Keeping it active would leave the user unable to
  // get out of a recording whose disk is full.
  EXPECT_FALSE(recording_active());
  // Told once: stopping again (nothing is recording) succeeds.
  EXPECT_EQ(stop_recording(json::object(), env_), nullptr);

  script([](auto& s) { s.write_error.clear(); });
  // The same video succeeds once the error is gone, so the earlier failure left nothing behind
  // that spoils a later analysis.
  EXPECT_EQ(run_video_analysis({{"videoPath", video}}, env_), nullptr);
}

TEST_F(Commands, AVideoCutWhileItIsAnalysedIsReportedNotAnsweredAsFinished) {
  const fs::path video = slow_video(200);
  // The cut is made on a copy with its own name, so the generated video stays whole.
  const fs::path copy = dir_ / "cut.avi";
  fs::copy_file(video, copy, fs::copy_options::overwrite_existing);
  prepare_analysis({{"fps", 15}, {"outputName", "n"}}, env_);
  auto running = std::async(std::launch::async, [&] {
    return run_video_analysis({{"videoPath", copy.string()}}, env_);
  });
  ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 3; }));
  // A quarter of the file holds roughly 50 of the 200 frames, so the cut normally lies ahead of
  // the frame being read, and the analysis runs into it later.
  fs::resize_file(copy, fs::file_size(copy) / 4);
  EXPECT_EQ(error_of([&] { return running.get(); }),
            "SDK Error: 4 (the video file changed while it was analysed; its results are incomplete)");
}

// A video already cut before it is analysed (an unfinished download or copy) is analysed as far
// as it goes, and the answer says its results are incomplete; the whole video is a finished one.
TEST_F(Commands, AVideoCutBeforeItIsAnalysedIsReportedNotAnsweredAsFinished) {
  const fs::path video = slow_video(60);
  // No delay is wanted here, since nothing has to happen while the video is running.
  script([](auto& s) { s.on_run = nullptr; });
  const fs::path cut = dir_ / "partial.avi";
  fs::copy_file(video, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, fs::file_size(cut) / 4);
  prepare_analysis({{"fps", 15}, {"outputName", "n"}}, env_);
  EXPECT_EQ(error_of([&] {
              return run_video_analysis({{"videoPath", cut.string()}}, env_);
            }),
            "SDK Error: 5 (the video file ends before its stated length, as an unfinished download or copy does; "
            "its results are incomplete)");
  // The frames before the cut are still analysed; the error is raised at the end and not in place
  // of the analysis.
  EXPECT_GT(fakelib::count("run"), 0);
  EXPECT_EQ(fakelib::count("stop_write"), 1) << "the results file is closed and kept";
  fakelib::clear();
  // The control case: the uncut original gives null and exactly 60 runs, so the length check does
  // not misjudge a complete file.
  EXPECT_EQ(run_video_analysis({{"videoPath", video.string()}}, env_), nullptr);
  EXPECT_EQ(fakelib::count("run"), 60);
}

TEST_F(Commands, AbortEndsARunningAnalysisPromptly) {
  const std::string video = slow_video(200);
  auto running = std::async(std::launch::async, [&] { return run_video_analysis({{"videoPath", video}}, env_); });
  ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 3; }));
  const auto asked = Clock::now();
  EXPECT_EQ(abort_sdk_processing(json::object(), env_), nullptr);
  EXPECT_EQ(running.get(), nullptr) << "an aborted analysis answers null";
  // Left alone, the video would need at least 4 seconds, so ending within 1 second can be put down
  // to the abort.
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_LT(fakelib::count("run"), 200);
}

TEST_F(Commands, PrepareAnalysisEndsARunningAnalysisAndKeepsItsOwnFileOpen) {
  const std::string video = slow_video(200);
  prepare_analysis({{"fps", 15}, {"outputName", "first"}}, env_);
  auto running = std::async(std::launch::async, [&] { return run_video_analysis({{"videoPath", video}}, env_); });
  ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 3; }));
  fakelib::clear();
  // Put back after the clear so the remaining frames stay slow; at full speed the first video
  // might finish by itself and the test would prove nothing.
  script([](auto& s) { s.on_run = [] { std::this_thread::sleep_for(20ms); }; });
  const auto start = Clock::now();
  const json second = prepare_analysis({{"fps", 15}, {"outputName", "second"}}, env_);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(running.get(), nullptr);
  // Counted from the clear, so it bounds the frames run after the second preparation was asked
  // for, out of nearly 200 that were left.
  EXPECT_LT(fakelib::count("run"), 50);
  // The first video ends (its live pacing put back) and closes its file before the second
  // analysis resets the library and starts its own.
  EXPECT_EQ(fakelib::calls_without({"set_image", "run"}),
            (std::vector<std::string>{"set_min_process_time", "stop_write", "reset", "set_video_fps", "set_output_path",
                                      "start_write"}))
      << "the first analysis closed its file before the second one's was started";
  // A late stop_write from the first analysis would have closed the second one's file, and this
  // flag would then be false.
  EXPECT_TRUE(read(&fakelib::State::writing)) << "the second analysis's file is still open";
  EXPECT_EQ(read(&fakelib::State::output_path), second.get<std::string>());
}

TEST_F(Commands, BaselineTakesTheDecodedFrame) {
  EXPECT_EQ(calibrate_baseline({{"frame", jpeg_frame_text(80, 60)}}, env_), nullptr);
  // The frame is enrolled once as a trial, then the old faces are cleared and it is enrolled
  // again. A face that fails the trial therefore leaves the earlier baseline untouched. This is
  // also why one command hands over two images.
  EXPECT_EQ(fakelib::calls_without({}),
            (std::vector<std::string>{"add_neutral_face", "clear_neutral_faces", "add_neutral_face"}));
  const auto imgs = read(&fakelib::State::images);
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(imgs[0].width, 80);
  EXPECT_EQ(imgs[0].height, 60);
  // A frame whose face cannot be enrolled says so (the bridge keeps the earlier baseline).
  for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
           {3, "Baseline not set: no face found in the frame; the earlier baseline is kept"},
           {1, "Baseline not set (code 1): the face could not be enrolled; the earlier baseline is kept"}}) {
    script([&](auto& s) { s.add_neutral_code = code; });
    EXPECT_EQ(error_of([&] { return calibrate_baseline({{"frame", jpeg_frame_text(80, 60)}}, env_); }), text);
  }
  script([](auto& s) { s.add_neutral_code = 0; });
  EXPECT_EQ(error_of([&] {
              // The offset is again counted from the first character after the comma, so the short
              // header makes no difference.
              return calibrate_baseline({{"frame", "data:,QUJ*"}}, env_);
            }),
            "Invalid base64 input at offset 3");
  EXPECT_EQ(error_of([&] {
              // An empty payload is reported here as an unsupported format, unlike the live
              // command, which has a separate message for empty bytes.
              return calibrate_baseline({{"frame", "data:,"}}, env_);
            }),
            "Unsupported image format: frames must be JPEG or PNG");
}

}  // namespace
}  // namespace kvdesk::analysis
