// The analysis commands over the real library (no window): a real face video
// into a results file, live frames with and without a face, and a recorded
// live session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "AnalysisCommands.h"
#include "CommandErrors.h"
#include "FaceVideos.h"
#include "LibraryRuns.h"
#include "ScratchLibrary.h"
#include "csv_reader.h"
#include "kvtest/face_videos.h"
#include "kvtest/files.h"
#include "sdk_bridge.h"

namespace kvdesk::analysis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tvk::testing_csv::read_table;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LibraryCommands : public scratchlibrary::Suite {
 protected:
  static void SetUpTestSuite() { start("kv_analysis_library"); }
  static std::string video(int width, int height, int side, int frames) {
    std::string error;
    const std::string path = facevideo::make_face_video(*root_, width, height, side, frames, true, error);
    EXPECT_TRUE(error.empty()) << error;
    return path;
  }
};

// A video's results come from its frames and its frame rate, never from the clock: analysed
// unpaced through the commands, and paced as the library paced the desktop's files before, the
// same video gives the same rows.
TEST_F(LibraryCommands, AVideoGivesTheSameRowsUnpacedAndPaced) {
  std::string error;
  const std::string source = kvtest::make_faces_video(*root_ / "paced", 2, 1280, 720, 30, 45, error);
  ASSERT_FALSE(source.empty()) << error;
  // Each run on a fresh library object: detection indices count on over an object's life.
  auto fresh_library = [] {
    sdk_cleanup();
    ASSERT_EQ(initialize_sdk(json::object(), *env_), "SDK Initialized on Main Thread");
  };

  fresh_library();
  const json unpaced = prepare_analysis({{"fps", 30}, {"outputName", "unpaced"}}, *env_);
  EXPECT_EQ(run_video_analysis({{"videoPath", source}}, *env_), nullptr);

  fresh_library();
  std::vector<cv::Mat> frames = libraryruns::read_frames(source);
  ASSERT_EQ(frames.size(), 45u);
  const std::string paced = (*root_ / "paced.csv").string();
  ASSERT_TRUE(libraryruns::analyse(frames, paced, 30.0f, 1000.0f / 15.0f, 1000.0f / 30.0f));

  const std::vector<std::string> a = libraryruns::lines(unpaced.get<std::string>());
  const std::vector<std::string> b = libraryruns::lines(paced);
  ASSERT_GT(a.size(), 45u) << "a header and at least one row per frame";
  EXPECT_EQ(a.size(), b.size());
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) ASSERT_EQ(a[i], b[i]) << "line " << i;
  // Both faces were followed (and so every timed rule had something to time).
  const auto table = read_table(paced);
  const size_t landmarks = table.column("Face Landmarks Valid");
  size_t tracked = 0;
  for (const auto& row : table.rows) tracked += row[landmarks] == "1" ? 1 : 0;
  EXPECT_GT(tracked, 80u);
}

TEST_F(LibraryCommands, VideoAnalysisWritesTheResultsFileAtMost1280Wide) {
  const std::string source = video(1920, 1080, 480, 30);
  ASSERT_FALSE(source.empty());
  const json path = prepare_analysis({{"fps", 15}, {"outputName", "analysis_face"}, {"customDir", nullptr}}, *env_);
  ASSERT_EQ(path, (*root_ / "appdata" / "analysis_face.csv").string());
  const fs::path csv = path.get<std::string>();
  ASSERT_TRUE(fs::exists(csv)) << "the writer opened the file";
  const ino_t written = inode(csv);

  EXPECT_EQ(run_video_analysis({{"videoPath", source}}, *env_), nullptr);

  // The identity rewrite replaced the file through a temporary copy.
  EXPECT_NE(inode(csv), written) << "the file was post-processed";
  EXPECT_FALSE(fs::exists(csv.string() + ".tmp"));

  const auto table = read_table(csv.string());
  ASSERT_FALSE(table.rows.empty());
  EXPECT_EQ(table.header.front(), "Frame Index");
  std::set<std::string> frames;
  size_t tracked = 0;
  std::map<std::string, std::set<std::string>> identities;  // detection index -> face ids
  for (size_t r = 0; r < table.rows.size(); ++r) {
    EXPECT_EQ(table.at(r, "Frame Width"), "1280");
    EXPECT_EQ(table.at(r, "Frame Height"), "720");
    frames.insert(table.at(r, "Frame Index"));
    if (table.at(r, "Face Landmarks Valid") == "1") ++tracked;
    if (table.at(r, "Detection Index") != "0")
      identities[table.at(r, "Detection Index")].insert(table.at(r, "Face ID Current"));
  }
  EXPECT_EQ(frames.size(), 30u) << "one frame index per video frame";
  EXPECT_GE(tracked, 25u) << "the face is tracked through the video";
  for (const auto& [detection, ids] : identities) EXPECT_EQ(ids.size(), 1u) << "one identity per track " << detection;
}

TEST_F(LibraryCommands, MissingVideoIsSdkError3) {
  prepare_analysis({{"fps", 15}, {"outputName", "missing"}}, *env_);
  EXPECT_EQ(error_of([] {
              return run_video_analysis({{"videoPath", (*root_ / "nope.mp4").string()}}, *env_);
            }),
            "SDK Error: 3");
  EXPECT_EQ(error_of([] {
              return run_video_analysis({{"videoPath", "videotestsrc ! appsink"}}, *env_);
            }),
            "SDK Error: 3");
}

// A link planted at the results file's name in the data folder is replaced by the results file;
// the file it points to is never written, neither when the file is started nor when it is closed.
TEST_F(LibraryCommands, ALinkAtTheResultsNameIsReplacedNeverWrittenThrough) {
  const fs::path outside = *root_ / "outside.txt";
  { std::ofstream(outside) << "keep me"; }
  fs::create_directories(*root_ / "appdata");
  const fs::path planted = *root_ / "appdata" / "analysis_planted.csv";
  fs::create_symlink(outside, planted);

  const json path = prepare_analysis({{"fps", 15}, {"outputName", "analysis_planted"}}, *env_);
  ASSERT_EQ(path, planted.string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted))) << "the link was replaced when the file was started";
  EXPECT_EQ(kvtest::read_file(outside), "keep me");
  EXPECT_EQ(error_of([] {
              return run_video_analysis({{"videoPath", (*root_ / "nope.mp4").string()}}, *env_);
            }),
            "SDK Error: 3");
  EXPECT_EQ(kvtest::read_file(outside), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
  EXPECT_EQ(read_table(planted.string()).header.front(), "Frame Index");
}

TEST_F(LibraryCommands, AbortDuringALongVideoReturnsWithinASecond) {
  const std::string source = video(640, 480, 240, 400);  // about 27 s at the library's 15 frames a second
  ASSERT_FALSE(source.empty());
  prepare_analysis({{"fps", 15}, {"outputName", "long"}}, *env_);
  auto running = std::async(std::launch::async, [&] { return run_video_analysis({{"videoPath", source}}, *env_); });
  // Running: rows are reaching the file.
  const fs::path csv = *root_ / "appdata" / "long.csv";
  const auto header = fs::file_size(csv);
  const auto deadline = Clock::now() + 20s;
  while (fs::file_size(csv) < header + 16384 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GT(fs::file_size(csv), header) << "the analysis did not start";
  const auto asked = Clock::now();
  abort_sdk_processing(json::object(), *env_);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  const auto took = Clock::now() - asked;
  EXPECT_EQ(running.get(), nullptr);
  EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const auto table = read_table(csv.string());
  EXPECT_LT(table.rows.size(), 100u);
}

TEST_F(LibraryCommands, LiveFrameWithAFaceListsItAndWithoutOneGivesTheDefaults) {
  prepare_analysis({{"fps", 15}, {"outputName", "live_reset"}}, *env_);  // a fresh engine
  const cv::Mat with_face = facevideo::face_frame(640, 480, 240, 200, 120);
  ASSERT_FALSE(with_face.empty());
  const std::string text = facevideo::frame_text(with_face);
  json r;
  for (int k = 0; k < 5; ++k) {  // the first frames find the face and start tracking it
    r = process_live_frame({{"frame", text}}, *env_);
    if (!r["allFaces"].empty() && r["allFaces"][0]["w"].get<double>() > 0) break;
  }
  ASSERT_EQ(r["allFaces"].size(), 1u) << r.dump();
  const json& face = r["allFaces"][0];
  EXPECT_GT(face["w"].get<double>(), 100.0);
  EXPECT_GT(face["x"].get<double>(), 180.0);
  EXPECT_LT(face["x"].get<double>() + face["w"].get<double>(), 460.0);
  EXPECT_EQ(face["key_points"].size(), 5u);
  EXPECT_EQ(face["eye_points"].size(), 12u);
  EXPECT_EQ(r["faceCount"], 1);
  EXPECT_EQ(r["landmarks"].size(), 68u);
  EXPECT_GT(r["landmarks"][30]["x"].get<double>(), 200.0) << "the first face's landmarks";

  // A frame without a face, on a fresh engine.
  prepare_analysis({{"fps", 15}, {"outputName", "live_reset2"}}, *env_);
  const cv::Mat empty(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  const json n = process_live_frame({{"frame", facevideo::frame_text(empty)}}, *env_);
  EXPECT_EQ(n["faceId"], -1);
  EXPECT_EQ(n["faceDetected"], false);
  EXPECT_EQ(n["faceCount"], 0);
  EXPECT_EQ(n["allFaces"], json::array());
  for (const auto& [name, value] : n["auMap"].items()) EXPECT_EQ(value, 0.0) << name;
  EXPECT_EQ(n["auMap"].size(), 15u);
  for (const auto& p : n["landmarks"]) EXPECT_EQ(p, (json{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(n["imageQuality"],
            (json{{"acceptable", true}, {"blurry", false}, {"too_dark", false}, {"too_bright", false}}));
  EXPECT_EQ(n["attentionLabel"], "Distracted");
  EXPECT_EQ(n["confidence"], 0.0);
  EXPECT_TRUE(n["emotionZones"]["dominant"].is_string());
  EXPECT_EQ(n["emotionZones"]["probabilities"], json::object());
}

TEST_F(LibraryCommands, RecordingProducesALiveSessionFile) {
  const cv::Mat with_face = facevideo::face_frame(640, 480, 240, 200, 120);
  const std::string text = facevideo::frame_text(with_face);
  const json started = start_recording(json::object(), *env_);
  const fs::path csv = started.get<std::string>();
  EXPECT_EQ(csv.parent_path(), *root_ / "appdata");
  EXPECT_EQ(csv.filename().string().rfind("live_session_", 0), 0u);
  EXPECT_EQ(csv.extension(), ".csv");
  for (int k = 0; k < 6; ++k) process_live_frame({{"frame", text}}, *env_);
  EXPECT_EQ(stop_recording(json::object(), *env_), nullptr);
  EXPECT_FALSE(fs::exists(csv.string() + ".tmp"));
  const auto table = read_table(csv.string());
  ASSERT_EQ(table.rows.size() >= 6, true) << table.rows.size();
  EXPECT_EQ(table.at(0, "Frame Index"), "0") << "each recording starts at frame 0";
  EXPECT_EQ(table.at(0, "Frame Width"), "640");

  // A second recording gets its own file even within the same second.
  const json again = start_recording(json::object(), *env_);
  EXPECT_NE(again, started);
  process_live_frame({{"frame", text}}, *env_);
  const fs::path second = again.get<std::string>();
  const ino_t open = inode(second);
  ASSERT_NE(open, 0u);
  // Re-initialising during a recording finishes its file properly first.
  EXPECT_EQ(initialize_sdk(json::object(), *env_), "SDK Initialized on Main Thread");
  EXPECT_FALSE(recording_active());
  EXPECT_NE(inode(second), open) << "the file was post-processed";
  EXPECT_FALSE(fs::exists(second.string() + ".tmp"));
  EXPECT_GE(read_table(second.string()).rows.size(), 1u);
  EXPECT_EQ(read_table(csv.string()).rows.size(), table.rows.size()) << "the first file was left alone";
}

}  // namespace
}  // namespace kvdesk::analysis
