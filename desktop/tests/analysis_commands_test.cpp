// The analysis and recording commands through the loopback transport of the
// real program (no window): wired to the library bridge, behind the path
// policy, with the results files readable by the front-end afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../src/analysis/tests/FaceVideos.h"
#include "core/Files.h"
#include "support/ServedApp.h"

namespace kvtest {
namespace {

class AnalysisCommands : public ::testing::Test {
 protected:
  AnalysisCommands() { fs::create_directories(app.data_dir()); }
  TempDir tmp;
  ServedApp app{tmp.path()};
};

TEST_F(AnalysisCommands, VideoIntoAResultsFileTheFrontEndReadsBack) {
  std::string error;
  const std::string video = facevideo::make_face_video(app.data_dir(), 1920, 1080, 480, 20, true, error);
  ASSERT_TRUE(error.empty()) << error;

  Reply init = app.invoke("initialize_sdk");
  ASSERT_TRUE(init.ok) << init.error;
  EXPECT_EQ(init.value, "SDK Initialized on Main Thread");
  Reply csv = app.invoke("prepare_analysis", {{"fps", 15}, {"outputName", "analysis_face"}, {"customDir", nullptr}});
  ASSERT_TRUE(csv.ok) << csv.error;
  EXPECT_EQ(csv.value, (app.data_dir() / "analysis_face.csv").string());
  Reply run = app.invoke("run_video_analysis", {{"videoPath", video}});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.value.is_null());

  Reply text = app.invoke("read_text_file", {{"path", csv.value}});
  ASSERT_TRUE(text.ok) << text.error;
  const std::string body = text.value.get<std::string>();
  EXPECT_EQ(body.rfind("Frame Index,Detection Index,Frame Width,Frame Height,", 0), 0u);
  EXPECT_NE(body.find("\n0,"), std::string::npos);
  EXPECT_NE(body.find(",1280,720,"), std::string::npos) << "frames wider than 1280 are analysed at 1280";
  EXPECT_EQ(body.find(",1920,1080,"), std::string::npos);

  // A missing video, a video outside the permitted places, an unsafe output name.
  EXPECT_EQ(app.invoke("run_video_analysis", {{"videoPath", (app.data_dir() / "nope.mp4").string()}}).error,
            "SDK Error: 3");
  EXPECT_EQ(app.invoke("run_video_analysis", {{"videoPath", "/etc/passwd"}}).error, "Path not permitted");
  EXPECT_EQ(app.invoke("prepare_analysis", {{"fps", 15}, {"outputName", "../x"}}).error, "Invalid file name: ../x");
  EXPECT_EQ(app.invoke("prepare_analysis", {{"fps", 15}, {"outputName", "x"}, {"customDir", "/etc"}}).error,
            "Path not permitted");
  EXPECT_TRUE(app.invoke("abort_sdk_processing").ok);
  // The live view's clean-up call is not a command.
  EXPECT_EQ(app.invoke("sdk_cleanup").error, "Command sdk_cleanup not found");
}

TEST_F(AnalysisCommands, LiveFramesAndARecordedSession) {
  ASSERT_TRUE(app.invoke("initialize_sdk").ok);
  const cv::Mat face = facevideo::face_frame(640, 480, 240, 200, 120);
  ASSERT_FALSE(face.empty());
  const std::string frame = facevideo::frame_text(face);

  Reply started = app.invoke("start_recording");
  ASSERT_TRUE(started.ok) << started.error;
  const fs::path session = started.value.get<std::string>();
  EXPECT_EQ(session.parent_path(), app.data_dir());
  EXPECT_EQ(session.filename().string().rfind("live_session_", 0), 0u);

  nlohmann::json last;
  for (int k = 0; k < 5; ++k) {
    Reply r = app.invoke("process_live_frame", {{"frame", frame}});
    ASSERT_TRUE(r.ok) << r.error;
    last = r.value;
  }
  ASSERT_EQ(last["allFaces"].size(), 1u) << last.dump();
  EXPECT_EQ(last["landmarks"].size(), 68u);
  EXPECT_EQ(app.invoke("process_live_frame", {{"frame", ""}}).error, "Empty frame string received");
  EXPECT_TRUE(app.invoke("calibrate_baseline", {{"frame", frame}}).ok);

  ASSERT_TRUE(app.invoke("stop_recording").ok);
  Reply rows = app.invoke("get_csv_data", {{"path", session.string()}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_GE(rows.value.size(), 5u);
}

TEST_F(AnalysisCommands, ALiveFrameTooSmallToAnalyseAnswersForItself) {
  ASSERT_TRUE(app.invoke("initialize_sdk").ok);
  const std::string face = facevideo::frame_text(facevideo::face_frame(640, 480, 240, 200, 120));
  nlohmann::json seen;
  for (int k = 0; k < 5; ++k) seen = app.invoke("process_live_frame", {{"frame", face}}).value;
  ASSERT_EQ(seen["allFaces"].size(), 1u) << seen.dump();

  // Each of these frames is too small for the library to analyse; the answer
  // must not repeat the face of the frames before.
  const struct {
    const char* what;
    cv::Mat frame;
  } cases[] = {
      {"a frame too small to analyse", cv::Mat(16, 16, CV_8UC3, cv::Scalar(90, 90, 90))},
      {"a frame too narrow to analyse",
       facevideo::face_frame(640, 480, 240, 200, 120)(cv::Rect(0, 0, 31, 480)).clone()},
  };
  for (const auto& c : cases) {
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(app.invoke("process_live_frame", {{"frame", face}}).ok);
    Reply r = app.invoke("process_live_frame", {{"frame", facevideo::frame_text(c.frame)}});
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.value["allFaces"], nlohmann::json::array()) << c.what;
    EXPECT_EQ(r.value["faceDetected"], false) << c.what;
    EXPECT_EQ(r.value["faceId"], -1) << c.what;
    EXPECT_EQ(r.value["faceCount"], 0) << c.what;
    EXPECT_EQ(r.value["landmarks"][30], (nlohmann::json{{"x", 0.0}, {"y", 0.0}})) << c.what;
  }
}

// Two copies of the program share the user's application data folder: both
// analyse a video called interview.mp4 (from two folders) into
// analysis_interview.csv. The second is refused and says why; the first's
// results stay its own, whole, instead of two videos' rows written over each
// other under two successful answers.
TEST(AnalysisTwoPrograms, SecondAnalysisIntoAResultsFileInUseIsRefusedAndLeavesItWhole) {
  TempDir tmp;
  ServedApp first{tmp.path()};
  ServedApp second{tmp.path()};
  fs::create_directories(first.data_dir());
  std::string error;
  const std::string video = facevideo::make_face_video(first.data_dir(), 640, 480, 240, 30, true, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(first.invoke("initialize_sdk").ok);
  ASSERT_TRUE(second.invoke("initialize_sdk").ok);
  const nlohmann::json args = {{"fps", 15}, {"outputName", "analysis_interview"}, {"customDir", nullptr}};
  const fs::path csv = first.data_dir() / "analysis_interview.csv";

  Reply mine = first.invoke("prepare_analysis", args);
  ASSERT_TRUE(mine.ok) << mine.error;
  EXPECT_EQ(second.invoke("prepare_analysis", args).error,
            "SDK: Failed to initialize CSV writer (Error opening CSV file: " + csv.string() +
                ": another analysis is writing this file)");
  Reply run = first.invoke("run_video_analysis", {{"videoPath", video}});
  ASSERT_TRUE(run.ok) << run.error;
  Reply rows = first.invoke("get_csv_data", {{"path", csv.string()}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.value.size(), 30u);
  for (const auto& row : rows.value) EXPECT_EQ(row["Frame Width"], "640");

  // Finished: the file may be analysed into again, by either program.
  Reply again = second.invoke("prepare_analysis", args);
  EXPECT_TRUE(again.ok) << again.error;
}

TEST(AnalysisInit, ADamagedNeutralFaceStoreIsNamedInTheError) {
  TempDir tmp;
  // The store of the library under this HOME, with a record cut short.
  const fs::path store = tmp.path() / "home" / ".local" / "share" / "KV.Quorin" / "neutral_data.csv";
  fs::create_directories(store.parent_path());
  std::string header = "persistent_face_id,user_facing_name";
  for (const char* au : {"AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10", "AU12", "AU14", "AU15", "AU17",
                         "AU23", "AU25", "AU45"})
    header += std::string(",") + au;
  for (int i = 1; i <= 512; ++i) header += ",RF" + std::to_string(i);
  std::string good = "aaaa,Ana";
  for (int i = 0; i < 15 + 512; ++i) good += ",0.500000";
  std::string cut = "bbbb,Bo";
  for (int i = 0; i < 15 + 100; ++i) cut += ",0.250000";
  const std::string text = header + "\n" + good + "\n" + cut + "\n";
  std::ofstream(store) << text;

  ServedApp app(tmp.path());
  Reply init = app.invoke("initialize_sdk");
  EXPECT_FALSE(init.ok);
  EXPECT_EQ(init.error.rfind("Init failed with code: 1", 0), 0u) << init.error;
  EXPECT_NE(init.error.find(store.string()), std::string::npos) << init.error;
  EXPECT_NE(init.error.find("record 2"), std::string::npos) << init.error;
  EXPECT_NE(init.error.find("line 3"), std::string::npos) << init.error;
  EXPECT_NE(init.error.find("bbbb"), std::string::npos) << init.error;
  // The store is left as it was, for the user to mend or move away.
  EXPECT_EQ(kvdesk::read_file(store), text);
}

TEST(AnalysisProgram, ExportsTheBridgeFunctionsByName) {
  const std::string cmd = std::string("nm -D --defined-only '") + KV_DESKTOP_PROGRAM + "' | grep -c ' T sdk_'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int count = 0;
  EXPECT_EQ(std::fscanf(p, "%d", &count), 1);
  pclose(p);
  // The fourteen functions of the bridge's interface and its two error texts
  // (sdk_last_init_error, sdk_last_write_error).
  EXPECT_EQ(count, 16);
}

}  // namespace
}  // namespace kvtest
