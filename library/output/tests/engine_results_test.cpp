// The results file written by the engine: rows per frame (tracked faces, placeholders for
// untracked detections, the blank row), the identity rewrite when writing stops, reset and a
// second init, and the failure paths. The engine runs with test-double tasks and detector and
// the real writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "engine/SDK.h"
#include "engine/tests/engine_doubles.h"
#include "kvtest/files.h"
#include "kvtest/log_level.h"
#include "output/CSVWriterMultiFace2.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using namespace testing_doubles;
using testing_csv::all_groups;
using testing_csv::read_file;
using testing_csv::read_table;

// Slot 10 stand-in that gives a face an identity from a scripted frame on (0: none).
struct IdentityScript {
    std::map<int64_t, std::map<uint64_t, int32_t>> from;  // face id -> (first frame -> identity)
    // The map iterates its start frames in ascending order, so the last entry that has already
    // started wins. With {{1, 2}, {5, 0}} frame 0 gives 0, frame 3 gives 2 and frame 6 gives 0
    // again, which is how a test scripts a lost identity. A face without an entry stays at 0.
    int32_t at(int64_t face_id, uint64_t frame) const {
        auto it = from.find(face_id);
        if (it == from.end()) return 0;
        int32_t identity = 0;
        for (const auto& [first, id] : it->second)
            if (frame >= first) identity = id;
        return identity;
    }
};

// Every step succeeds without doing work and both requirement checks pass, so the result depends
// only on the face id and frame index that getPredictions() looks up in the script.
class IdentityDouble : public KVTask {
public:
    // The script is shared with the fixture, not copied, so entries a test adds after the engine
    // is built are seen as well.
    explicit IdentityDouble(std::shared_ptr<const IdentityScript> s) : s_(std::move(s)) {}
    int init(SDKContext*) override { return 0; }
    void reset() override {}
    bool areDataRequirementsMet(SDKFaceData&, SDKFaceData&) override { return true; }
    int addData(SDKFaceData&, SDKFaceData&, cv::Mat&) override { return 0; }
    bool areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) override { return true; }
    int run(cv::Mat&) override { return 0; }
    int getPredictions(SDKFaceData& cur) override {
        const int32_t id = s_->at(cur.face_id, cur.frame_index);
        // All three fields are written for every frame, also for identity 0. An identity that the
        // script ends is therefore cleared and cannot linger from the frame before.
        cur.reid.valid = id != 0;
        cur.reid.current_identity_number = id;
        cur.reid.identities_count = id != 0 ? 1 : 0;
        return 0;
    }
    void overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) override {}

private:
    std::shared_ptr<const IdentityScript> s_;
};

// Tests script boxes and identities first, then call make(), set_output_path(), start_write(),
// run_frames() and stop_write(), and read the file back by column name. The path has to be set
// before start_write(), because an engine without one opens no file and still returns 0.
class EngineResultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvtest::fresh_test_dir("kv_engine_csv");
        path_ = (dir_ / "results.csv").string();
        // cv::Mat takes rows before columns, so this is an image 640 wide and 480 high, the size
        // the frame columns must show.
        frame_ = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
    }
    void TearDown() override {
        // The engine goes first, so that it and its writer are gone before the folder they write
        // to is deleted.
        sdk_.reset();
        fs::remove_all(dir_);
    }

    // An engine with the doubles and the real results writer; pacing off.
    SDK& make(int max_faces = 5, bool initialise = true) {
        SDKFactories f = fixture_.factories();
        // The original factory is copied out before f.face_task is replaced. The new lambda
        // delegates every slot but 10 to this copy; going through f.face_task instead would not
        // reach the doubles.
        auto base = f.face_task;
        auto ids = identities_;
        f.face_task = [base, ids](size_t slot) -> std::unique_ptr<KVTask> {
            if (slot == 10) return std::make_unique<IdentityDouble>(ids);
            return base(slot);
        };
        f.csv_writer = [] { return std::make_unique<CSVWriterMultiFace2>(); };
        sdk_ = std::make_unique<SDK>(f);
        // The script's context pointer has to follow each new engine, since a second make() in one
        // test destroys the engine it pointed into.
        fixture_.script->ctx = &sdk_->context();
        sdk_->set_neutral_data_directory((dir_ / "neutral").string());
        sdk_->set_min_process_time(0.0f);
        sdk_->set_max_faces_to_track(max_faces);
        if (initialise) {
            // EXPECT, not ASSERT: googletest's fatal assertions return without a value and do not
            // compile in a function that returns a reference.
            EXPECT_EQ(sdk_->init(), 0);
        }
        return *sdk_;
    }

    // The image is the same each time; what differs between frames comes from the scripts. Frame
    // indexes carry on from one call to the next until the engine is reset.
    void run_frames(int n) {
        for (int i = 0; i < n; ++i) {
            sdk_->set_image(frame_, 1.0f);
            sdk_->run();
        }
    }

    static void expect_rows_as_wide_as_header(const testing_csv::Table& t) {
        for (size_t r = 0; r < t.rows.size(); ++r) EXPECT_EQ(t.rows[r].size(), t.header.size()) << "row " << r;
    }

    EngineFixture fixture_;
    std::shared_ptr<IdentityScript> identities_ = std::make_shared<IdentityScript>();
    std::unique_ptr<SDK> sdk_;
    // Errors still pass at this level, which the failure test needs to find the message about the
    // file that cannot be opened.
    kvtest::LogLevel level_{KV_LOG_ERRORS};
    fs::path dir_;
    std::string path_;
    cv::Mat frame_;
};

TEST_F(EngineResultsTest, FramesWithoutFacesWriteOneBlankRowEach) {
    SDK& sdk = make();
    sdk.set_output_path(path_);
    ASSERT_EQ(sdk.start_write(all_groups()), 0);
    run_frames(3);
    sdk.stop_write();

    const auto t = read_table(path_);
    ASSERT_EQ(t.header.size(), 217u);  // the doubles offer no action-unit names or zone labels
    ASSERT_EQ(t.rows.size(), 3u);
    expect_rows_as_wide_as_header(t);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(t.at(r, "Frame Index"), std::to_string(r));
        // Index 0 marks the blank row; the tracked faces and placeholders in these tests have
        // negative numbers.
        EXPECT_EQ(t.at(r, "Detection Index"), "0");
        EXPECT_EQ(t.at(r, "Frame Width"), "640");
        EXPECT_EQ(t.at(r, "Frame Height"), "480");
        EXPECT_EQ(t.at(r, "Face Detection Valid"), "0");
        EXPECT_EQ(t.at(r, "Face Landmarks Valid"), "0");
        EXPECT_EQ(t.at(r, "Emotion Zone Confidence"), "0");
        EXPECT_EQ(t.at(r, "Emotion Zone"), "Unknown");
        EXPECT_EQ(t.at(r, "Attention Looked Object"), "Unknown");
    }
}

TEST_F(EngineResultsTest, UntrackedDetectionsGetPlaceholderRows) {
    // Two detections of one face (within 3 pixels) start two pipelines that are both dropped as
    // duplicates; a third face is tracked.
    fixture_.script->boxes[0] = {{100, 10, 80, 80}, {101, 11, 80, 80}, {300, 120, 60, 60}};
    SDK& sdk = make();
    sdk.set_output_path(path_);
    ASSERT_EQ(sdk.start_write(all_groups()), 0);
    run_frames(2);
    sdk.stop_write();

    const auto t = read_table(path_);
    expect_rows_as_wide_as_header(t);
    ASSERT_EQ(t.rows.size(), 4u);  // frame 0: two placeholders and the tracked face; frame 1: the face
    std::vector<std::string> ids;
    for (size_t r = 0; r < t.rows.size(); ++r) ids.push_back(t.at(r, "Frame Index") + ":" + t.at(r, "Detection Index"));
    // Each dropped pipeline uses up a number, so the third face is -3 and keeps it in frame 1. The
    // boxes are scripted for frame 0 only, so no new placeholders follow.
    EXPECT_EQ(ids, (std::vector<std::string>{"0:-1", "0:-2", "0:-3", "1:-3"}));

    // The placeholders carry their detection box and nothing else.
    std::map<std::string, std::string> boxes;
    // Keyed by X, so the check does not depend on which of the two placeholders comes first.
    for (size_t r = 0; r < 2; ++r) {
        boxes[t.at(r, "Face Detection X")] = t.at(r, "Face Detection Y") + "," + t.at(r, "Face Detection Width") + "," +
                                             t.at(r, "Face Detection Height");
        EXPECT_EQ(t.at(r, "Face Detection Valid"), "1");
        EXPECT_EQ(t.at(r, "Face Landmarks Valid"), "0");
        EXPECT_EQ(t.at(r, "Head Position Valid"), "0");
        EXPECT_EQ(t.at(r, "Emotion Zone Confidence"), "0");
    }
    EXPECT_EQ(boxes, (std::map<std::string, std::string>{{"100", "10,80,80"}, {"101", "11,80,80"}}));
    // The tracked face: its box and landmarks from the tracker.
    EXPECT_EQ(t.at(2, "Face Detection X"), "300");
    EXPECT_EQ(t.at(2, "Face Landmarks Valid"), "1");
    EXPECT_EQ(t.at(2, "Emotion Zone Confidence"), "1");
}

// Only the identity number is rewritten, for all rows of a track; the valid flag keeps what was
// known at each frame. Track -1 ends with 3, so frames 0 to 3 also read 3 but stay invalid. Track
// -2 ends with 0, so frames 1 to 4 lose their 2 yet stay valid.
TEST_F(EngineResultsTest, StopWriteGivesEachTrackTheIdentityItEndsWith) {
    fixture_.script->boxes[0] = {{100, 100, 120, 120}, {400, 100, 80, 80}};
    identities_->from[-1] = {{4, 3}};          // recognised from frame 4 on
    identities_->from[-2] = {{1, 2}, {5, 0}};  // identity 2, lost again from frame 5
    SDK& sdk = make();
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    sdk.set_output_path(path_);
    ASSERT_EQ(sdk.start_write(c), 0);
    run_frames(8);
    sdk.stop_write();
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));

    const auto t = read_table(path_);
    // Eight frames with two tracked faces each.
    ASSERT_EQ(t.rows.size(), 16u);
    for (size_t r = 0; r < t.rows.size(); ++r) {
        const std::string id = t.at(r, "Detection Index");
        const int frame = std::stoi(t.at(r, "Frame Index"));
        if (id == "-1") {
            EXPECT_EQ(t.at(r, "Face ID Current"), "3") << "frame " << frame;
            EXPECT_EQ(t.at(r, "Face ID Valid"), frame >= 4 ? "1" : "0") << "frame " << frame;
        } else {
            EXPECT_EQ(id, "-2");
            EXPECT_EQ(t.at(r, "Face ID Current"), "0") << "frame " << frame;
            EXPECT_EQ(t.at(r, "Face ID Valid"), frame >= 1 && frame < 5 ? "1" : "0") << "frame " << frame;
        }
    }
}

TEST_F(EngineResultsTest, SecondInitFinishesTheOpenFileWithTheRewrite) {
    fixture_.script->boxes[0] = {{100, 100, 120, 120}};
    identities_->from[-1] = {{3, 4}};
    SDK& sdk = make();
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    sdk.set_output_path(path_);
    ASSERT_EQ(sdk.start_write(c), 0);
    run_frames(5);
    // No stop_write() comes before this: init() itself has to close and rewrite the file. Identity
    // 4 starts at frame 3, so finding it in rows 0 to 2 proves that the rewrite ran.
    ASSERT_EQ(sdk.init(), 0);
    const std::string finished = read_file(path_);
    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), 5u);
    for (size_t r = 0; r < t.rows.size(); ++r) EXPECT_EQ(t.at(r, "Face ID Current"), "4") << "row " << r;

    // The new writer has no file: later frames go nowhere.
    run_frames(2);
    sdk.stop_write();
    // Comparing the whole text shows that neither the later frames nor a second stop_write()
    // touched the finished file.
    EXPECT_EQ(read_file(path_), finished);
}

TEST_F(EngineResultsTest, ResetFinishesTheFileAndNeedsANewStart) {
    fixture_.script->boxes[0] = {{100, 100, 120, 120}};
    identities_->from[-1] = {{2, 5}};
    SDK& sdk = make();
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    sdk.set_output_path(path_);
    ASSERT_EQ(sdk.start_write(c), 0);
    run_frames(4);
    sdk.reset();
    const std::string finished = read_file(path_);
    // One header line and four rows. Row 0 was written before the identity began at frame 2, so
    // the 5 checked next can only come from the rewrite.
    EXPECT_EQ(std::count(finished.begin(), finished.end(), '\n'), 5);
    EXPECT_EQ(read_table(path_).at(0, "Face ID Current"), "5");

    // The replacement writer has no output path: starting opens nothing.
    EXPECT_EQ(sdk.start_write(c), 0);
    run_frames(2);
    sdk.stop_write();
    EXPECT_EQ(read_file(path_), finished);

    // With the path given again, a new file starts at frame 0.
    sdk.set_output_path(path_);
    ASSERT_EQ(sdk.start_write(c), 0);
    run_frames(1);
    sdk.stop_write();
    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), 1u);
    // The index counts frames since the reset, whether or not they were written. The two frames
    // run without a file were 0 and 1, so this row has 2, and it is the only row because the
    // earlier contents were replaced.
    EXPECT_EQ(t.at(0, "Frame Index"), "2");
}

TEST_F(EngineResultsTest, FailuresReportAndWriteNothing) {
    {
        // Engine not initialised: 1, the writer is not touched.
        SDK& sdk = make(5, false);
        EXPECT_EQ(sdk.start_write(all_groups()), 1);
        EXPECT_FALSE(fs::exists(path_));
    }
    {
        // Unwritable folder.
        const std::string blocker = (dir_ / "file").string();
        // A regular file stands where the path needs a folder, so opening fails whatever rights
        // the user running the test has. The temporary stream closes at the end of the statement,
        // so the "x" is on disk for the later comparison.
        std::ofstream(blocker) << "x";
        const std::string path = blocker + "/results.csv";
        SDK& sdk = make();
        sdk.set_output_path(path);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sdk.start_write(all_groups()), 1);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("KV.Quorin | ERROR | UNABLE TO OPEN CSV FILE"),
                  std::string::npos);
        // Frames must still run after a failed start. The path remains set, so stop_write()
        // attempts its rewrite and reports a second error of its own.
        run_frames(2);
        ::testing::internal::CaptureStderr();
        sdk.stop_write();
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error opening file for post-processing: " + path),
                  std::string::npos);
        EXPECT_EQ(read_file(blocker), "x");
    }
    {
        // No output path: nothing is opened, written or reported.
        SDK& sdk = make();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sdk.start_write(all_groups()), 0);
        run_frames(2);
        sdk.stop_write();
        // The capture begins after make() and spans start, frames and stop, so it covers writing
        // alone and leaves out anything printed during init.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(fs::exists(path_));
    }
}

}  // namespace
}  // namespace tvk
