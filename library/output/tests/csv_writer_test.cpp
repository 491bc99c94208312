// The results file: header for each configuration, value formats, row order, invalid groups,
// text fields, the identity rewrite and the failure paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv_reader.h"
#include "kvtest/child.h"
#include "kvtest/files.h"
#include "python_csv.h"
#include "output/CSVText.h"
#include "output/CSVWriterMultiFace2.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using testing_csv::all_groups;
using testing_csv::parse;
using testing_csv::read_file;
using testing_csv::read_table;

// full_face gives these names the values 0.25 * position, from 0 for AU01 to 14 * 0.25 = 3.5 for
// AU45.
const std::vector<std::string> kActionUnits = {"AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10",
                                               "AU12", "AU14", "AU15", "AU17", "AU23", "AU25", "AU45"};
// The built-in emotion-zone map, in map order.
const std::vector<std::string> kZones = {"Happy", "Ecstatic", "Surprised", "Neutral",
                                         "Sad",   "Angry",    "Shocked",   "Horrified"};

// The flags the C wrapper's start_write uses.
KVCSVConfig wrapper_defaults() {
    KVCSVConfig c;
    // A writer that was not configured is expected to have the same four groups;
    // DefaultHeadersOfTheWriterAndTheWrapperFlags compares both with one text.
    c.frame_info = c.affect = c.imho = c.emotion_zone = true;
    return c;
}

// Spelled out from literals and not taken from the writer, so a renamed, moved or missing column
// shows as a difference. The sum is 31 names up to the landmarks flag, 2 * 68 coordinates, 29 for
// gaze, attention and the start of the action units, 15 units, 10 for affect and emotion zone, 8
// zones and 11 at the end: 240.
std::vector<std::string> expected_all_groups_header() {
    std::vector<std::string> h = {"Frame Index",
                                  "Detection Index",
                                  "Frame Width",
                                  "Frame Height",
                                  "Face Image Quality Valid",
                                  "Face Image Quality Acceptable",
                                  "Face Image Quality Blurry",
                                  "Face Image Quality Too Dark",
                                  "Face Image Quality Too Bright",
                                  "Face Image Quality NIR",
                                  "ImHO Valid",
                                  "ImHO Score",
                                  "ImHO Visibility Score",
                                  "ImHO Frontal Pose Score",
                                  "Face ID Valid",
                                  "Face ID Current",
                                  "Face ID Count",
                                  "Face Detection Valid",
                                  "Face Detection X",
                                  "Face Detection Y",
                                  "Face Detection Width",
                                  "Face Detection Height",
                                  "Head Position Valid",
                                  "Head Position X",
                                  "Head Position Y",
                                  "Head Position Z",
                                  "Head Orientation Valid",
                                  "Head Orientation Yaw",
                                  "Head Orientation Pitch",
                                  "Head Orientation Roll",
                                  "Face Landmarks Valid"};
    for (int i = 0; i < 68; ++i) h.push_back("Face Landmarks X" + std::to_string(i));
    // All X columns come before the first Y column; the coordinates are not interleaved.
    for (int i = 0; i < 68; ++i) h.push_back("Face Landmarks Y" + std::to_string(i));
    for (const char* name : {"Gaze Valid",
                             "Gaze Angle Yaw",
                             "Gaze Angle Pitch",
                             "Gaze Angle Mean Yaw",
                             "Gaze Angle Mean Pitch",
                             "Gaze Vector X",
                             "Gaze Vector Y",
                             "Gaze Vector Z",
                             "Gaze Vector Mean X",
                             "Gaze Vector Mean Y",
                             "Gaze Vector Mean Z",
                             "Gaze Left Eye Occluded",
                             "Gaze Right Eye Occluded",
                             "Gaze Left Eye Tracked",
                             "Gaze Right Eye Tracked",
                             "Gaze Head Pose Fallback",
                             "Attention Valid",
                             "Attention Looked Ahead",
                             "Attention Looked Object",
                             "Attention Gaze Origin X",
                             "Attention Gaze Origin Y",
                             "Attention Gaze Origin Z",
                             "Attention Gaze Vector X",
                             "Attention Gaze Vector Y",
                             "Attention Gaze Vector Z",
                             "Attention Projected Intersection X",
                             "Attention Projected Intersection Y",
                             "Action Units Valid",
                             "Action Units Confidence"})
        h.push_back(name);
    // Unit and zone columns follow the lists passed to write_header, so their number changes with
    // the configuration; the other names are fixed.
    for (const auto& au : kActionUnits) h.push_back("Action Units " + au);
    for (const char* name : {"Affect Valid", "Affect Valence", "Affect Arousal", "Affect Dominance",
                             "Affect Valence Confidence", "Affect Arousal Confidence", "Affect Dominance Confidence",
                             "Emotion Zone Valid", "Emotion Zone Confidence", "Emotion Zone"})
        h.push_back(name);
    for (const auto& zone : kZones) h.push_back("Emotion Zone " + zone + " Probability");
    for (const char* name : {"AVAD Valid", "AVAD State", "AVAD Confidence", "Confusion Valid", "Confusion Score",
                             "Interaction Engagement Valid", "Interaction Engagement Score", "Intention to Interact",
                             "VVAD Valid", "VVAD State", "VVAD Confidence"})
        h.push_back(name);
    return h;
}

// A face with every group valid and distinct values.
SDKFaceData full_face(int64_t face_id) {
    // ValidFaceWritesItsValuesUnderEachColumn spells out the text of these values, so a change
    // here needs one there. Tests that start from this face and change one group rely on the
    // others staying valid.
    SDKFaceData f;
    f.face_id = face_id;
    f.image_quality = {1, 0, 1, 0, 0, 0, 0, 1, 1};  // acceptable, too dark, NIR
    f.imho_valid = true;
    // This score also feeds the three affect confidences and the action-unit confidence, which are
    // expected as 0.6 too.
    f.imho_score = 0.6f;
    f.imho_visibility_score = 0.875f;
    f.imho_frontal_pose_score = 0.25f;
    f.reid.valid = true;
    f.reid.current_identity_number = 2;
    f.reid.identities_count = 3;
    f.tracked_box = {10, 20, 100, 120};
    f.face_position = {1.5f, -2.25f, 600.0f, true};
    f.face_orientation = {12.5f, -3.0f, 0.5f, 0, 0, 0, true};
    f.face_points.valid = true;
    // X runs from 100 to 167 and Y from 200.5 to 267.5, so a swapped list or a shift by one point
    // changes the expected text.
    for (int i = 0; i < 68; ++i) {
        f.face_points.x_68.push_back(100.0f + i);
        f.face_points.y_68.push_back(200.5f + i);
    }
    // Ten numbers, then five flags, which are expected as left eye occluded 1, right occluded 0,
    // left tracked 1, right tracked 0 and gaze valid 1. The head-pose fallback is not set here and
    // is expected as 0.
    f.gaze = {1, 2, 3, 4, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, true, false, true, false, true};
    f.attention.valid = true;
    f.attention.looking_ahead = true;
    f.attention.looked_at_area = "Monitor";
    // The origin's Y is left unset, and its column is expected to read 0 although the group is
    // valid.
    f.attention.gaze_origin_x = 0.5f;
    f.attention.gaze_direction_z = -1.0f;
    f.attention.intersection_x = 0.125f;
    f.attention.intersection_y = 0.75f;
    f.au_output.valid = true;
    f.au_output.class_names = kActionUnits;
    for (size_t i = 0; i < kActionUnits.size(); ++i) f.au_output.values.push_back(0.25f * static_cast<float>(i));
    f.affect.valid = true;
    f.affect.valence = 0.5f;
    f.affect.arousal = -0.25f;
    f.affect.dominance = 0.125f;
    f.emotion_zones.valid = true;
    f.emotion_zones.labels = kZones;
    // Zone i gets 0.1 * i, so Happy has 0 and Horrified 0.7. The current label below is still
    // Happy: it is a field of its own and is not worked out from the highest value.
    for (size_t i = 0; i < kZones.size(); ++i) f.emotion_zones.values.push_back(0.1f * static_cast<float>(i));
    f.emotion_zones.current_label = "Happy";
    f.emotion_zone_confidence = 0.6f;
    f.confusion = {2.5f, true};
    f.engagement.has_data = true;
    f.engagement.score = 0.8f;
    f.engagement.intent = true;
    f.vvad = {true, 0.9f, true};
    return f;
}

SDKFaceData blank_face() {
    SDKFaceData f;
    // The writer prints this confidence even when the zone group is invalid, so it is set to 0
    // here and not left to the type's default.
    f.emotion_zone_confidence = 0.0f;
    return f;
}

// Faces as the engine hands them over for one frame.
struct Frame {
    // Several tests spell out 640,480 in their expected rows, so these defaults cannot change
    // alone.
    uint16_t height = 480;
    uint16_t width = 640;
    uint64_t index = 0;
    std::vector<SDKFaceData> faces;
    KVAVADPredictions audio;

    // CSVData takes the height before the width, while the file has the width column first.
    CSVData data() const { return CSVData{height, width, index, faces, audio}; }
};

// Gives each test a new folder and one results path in it, with helpers that start a file and
// write a frame. Some tests count the folder's entries or expect it to be empty, so set-up must
// not leave anything else in it.
class CSVWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvtest::fresh_test_dir("kv_csv");
        path_ = (dir_ / "results.csv").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts a file with the given configuration and header lists.
    void start(CSVWriterMultiFace2& w, const KVCSVConfig& config, const std::vector<std::string>& zones = kZones,
               const std::vector<std::string>& aus = kActionUnits) {
        w.set_output_path(path_);
        w.set_config(config);
        // An ASSERT in a helper ends the helper, not the test that called it, so after a failed
        // start the test goes on without a header and with a recorded failure.
        ASSERT_EQ(w.start_write(), 0);
        w.write_header(zones, aus);
    }

    // The frame keeps the default size of 640 by 480 and the default audio; tests that need other
    // values build a Frame themselves.
    void write(CSVWriterMultiFace2& w, uint64_t index, std::vector<SDKFaceData> faces) {
        Frame f;
        f.index = index;
        f.faces = std::move(faces);
        w.write_data(f.data());
    }

    // Starts a writer on the results file in a child process of its own, so that a start that waits
    // fails the test instead of hanging it; true when the start failed and `refused` holds for the
    // writer.
    template <typename Check>
    bool start_fails_in_child(Check refused) {
        // The child reports through its exit code, as a failed EXPECT inside it would not count in
        // this process. 0 stands for a start that returned exactly 1 and met the check, 1 for
        // anything else.
        const kvtest::ChildResult r = kvtest::run_in_child(
            [&] {
                CSVWriterMultiFace2 w;
                w.set_output_path(path_);
                ::testing::internal::CaptureStderr();
                const int code = w.start_write();
                ::testing::internal::GetCapturedStderr();
                return code == 1 && refused(w) ? 0 : 1;
            },
            std::chrono::seconds(10));
        // A start that is still waiting after ten seconds counts as not finished. That fails here,
        // and the exit code is then not looked at.
        EXPECT_TRUE(r.finished) << r.how;
        return r.finished && r.code == 0;
    }

    fs::path dir_;
    // LongestFileNamesAreRewrittenToo replaces this path, and the helpers then follow it.
    std::string path_;
};

TEST_F(CSVWriterTest, AllGroupsHeaderHasEveryColumnInFileOrder) {
    CSVWriterMultiFace2 w;
    start(w, all_groups());
    // The rewrite that runs here also has to cope with a file that has a header and no rows.
    w.stop_write();
    const auto records = parse(read_file(path_));
    ASSERT_EQ(records.size(), 1u);
    const auto expected = expected_all_groups_header();
    ASSERT_EQ(expected.size(), 240u);
    EXPECT_EQ(records[0], expected);
    // Names are joined with "," and nothing else; nothing is quoted.
    std::string joined;
    for (const auto& name : expected) joined += (joined.empty() ? "" : ",") + name;
    // Comparing the raw text catches what parse would hide, such as needless quotes around a name.
    EXPECT_EQ(read_file(path_), joined + "\n");
}

TEST_F(CSVWriterTest, DefaultHeadersOfTheWriterAndTheWrapperFlags) {
    const std::string expected =
        "Frame Index,Detection Index,Frame Width,Frame Height,ImHO Valid,ImHO Score,ImHO Visibility Score,"
        "ImHO Frontal Pose Score,Affect Valid,Affect Valence,Affect Arousal,Affect Dominance,"
        "Affect Valence Confidence,Affect Arousal Confidence,Affect Dominance Confidence,Emotion Zone Valid,"
        "Emotion Zone Confidence,Emotion Zone,Emotion Zone Happy Probability,Emotion Zone Ecstatic Probability,"
        "Emotion Zone Surprised Probability,Emotion Zone Neutral Probability,Emotion Zone Sad Probability,"
        "Emotion Zone Angry Probability,Emotion Zone Shocked Probability,Emotion Zone Horrified Probability";
    {
        // A writer that was never configured uses the same four groups.
        CSVWriterMultiFace2 w;
        w.set_output_path(path_);
        ASSERT_EQ(w.start_write(), 0);
        w.write_header(kZones, kActionUnits);
        w.stop_write();
        EXPECT_EQ(read_file(path_), expected + "\n");
    }
    CSVWriterMultiFace2 w;
    start(w, wrapper_defaults());
    w.stop_write();
    EXPECT_EQ(read_file(path_), expected + "\n");
}

TEST_F(CSVWriterTest, FrameInfoAndAffectOnlyGiveElevenNames) {
    KVCSVConfig c;
    // Four frame columns and seven for affect make the eleven. header_line() gives them without a
    // line end, and it is read here while the file is still open.
    c.frame_info = c.affect = true;
    CSVWriterMultiFace2 w;
    start(w, c);
    EXPECT_EQ(w.header_line(),
              "Frame Index,Detection Index,Frame Width,Frame Height,Affect Valid,Affect Valence,Affect Arousal,"
              "Affect Dominance,Affect Valence Confidence,Affect Arousal Confidence,Affect Dominance Confidence");
}

TEST_F(CSVWriterTest, EveryRowHasAsManyFieldsAsTheHeader) {
    // Each group alone, all groups, and none, over faces that exercise every group's valid and
    // invalid text.
    std::vector<KVCSVConfig> configs = {all_groups(), wrapper_defaults(), KVCSVConfig{}};
    // Pointers to members switch on one flag at a time. The 17 flags and the three configurations
    // above give 20 files, written one after another to the same path.
    for (bool KVCSVConfig::*flag :
         {&KVCSVConfig::frame_info, &KVCSVConfig::face_id, &KVCSVConfig::face_detection, &KVCSVConfig::head_position,
          &KVCSVConfig::head_orientation, &KVCSVConfig::face_landmarks, &KVCSVConfig::gaze, &KVCSVConfig::action_units,
          &KVCSVConfig::affect, &KVCSVConfig::imho, &KVCSVConfig::face_image_quality, &KVCSVConfig::emotion_zone,
          &KVCSVConfig::vvad, &KVCSVConfig::avad, &KVCSVConfig::attention, &KVCSVConfig::confusion,
          &KVCSVConfig::interaction_engagement}) {
        KVCSVConfig c;
        c.*flag = true;
        configs.push_back(c);
    }
    SDKFaceData sparse = full_face(-4);  // valid groups with fewer values than names
    sparse.face_points.x_68.resize(10);
    sparse.face_points.y_68.resize(3);
    sparse.au_output.values.resize(4);
    // No values at all while the eight labels stay, so the row has to fill all eight zone columns
    // by itself.
    sparse.emotion_zones.values.clear();
    SDKFaceData placeholder = blank_face();
    placeholder.face_id = -7;
    // The negative x makes the face box invalid, so its columns take the text for an invalid
    // group.
    placeholder.tracked_box = placeholder.detection_box = {-3, 5, 40, 40};

    for (size_t k = 0; k < configs.size(); ++k) {
        CSVWriterMultiFace2 w;
        start(w, configs[k]);
        write(w, 0, {full_face(-1), blank_face(), sparse, placeholder});
        write(w, 1, {blank_face()});
        w.stop_write();
        const auto records = parse(read_file(path_));
        // One header, four rows for frame 0 and one for frame 1. With no group on, each line is
        // empty and still parses as a record with one empty field, so the counts hold there too.
        ASSERT_EQ(records.size(), 6u) << "config " << k;
        for (size_t r = 1; r < records.size(); ++r)
            EXPECT_EQ(records[r].size(), records[0].size()) << "config " << k << " row " << r;
    }
}

TEST_F(CSVWriterTest, ValidFaceWritesItsValuesUnderEachColumn) {
    CSVWriterMultiFace2 w;
    start(w, all_groups());
    // Built by hand because the size and the audio differ from what write() uses. Index, width and
    // height are three different numbers, so a mix-up between their columns shows.
    Frame frame;
    frame.index = 42;
    frame.width = 1280;
    frame.height = 720;
    frame.faces = {full_face(-3)};
    frame.audio = {true, true, 0.75f};
    w.write_data(frame.data());
    w.stop_write();

    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), 1u);
    // Touches every group but leaves out some columns, such as landmarks X1 to X66. The three
    // affect confidences and the action-unit confidence read 0.6 because they repeat the ImHO
    // score.
    const std::map<std::string, std::string> expected = {
        {"Frame Index", "42"},
        {"Detection Index", "-3"},
        {"Frame Width", "1280"},
        {"Frame Height", "720"},
        {"Face Image Quality Valid", "1"},
        {"Face Image Quality Acceptable", "1"},
        {"Face Image Quality Blurry", "0"},
        {"Face Image Quality Too Dark", "1"},
        {"Face Image Quality Too Bright", "0"},
        {"Face Image Quality NIR", "1"},
        {"ImHO Valid", "1"},
        {"ImHO Score", "0.6"},
        {"ImHO Visibility Score", "0.875"},
        {"ImHO Frontal Pose Score", "0.25"},
        {"Face ID Valid", "1"},
        {"Face ID Current", "2"},
        {"Face ID Count", "3"},
        {"Face Detection Valid", "1"},
        {"Face Detection X", "10"},
        {"Face Detection Y", "20"},
        {"Face Detection Width", "100"},
        {"Face Detection Height", "120"},
        {"Head Position Valid", "1"},
        {"Head Position X", "1.5"},
        {"Head Position Y", "-2.25"},
        {"Head Position Z", "600"},
        {"Head Orientation Valid", "1"},
        {"Head Orientation Yaw", "12.5"},
        {"Head Orientation Pitch", "-3"},
        {"Head Orientation Roll", "0.5"},
        {"Face Landmarks Valid", "1"},
        {"Face Landmarks X0", "100"},
        {"Face Landmarks X67", "167"},
        {"Face Landmarks Y0", "200.5"},
        {"Face Landmarks Y67", "267.5"},
        {"Gaze Valid", "1"},
        {"Gaze Angle Yaw", "1"},
        {"Gaze Angle Pitch", "2"},
        {"Gaze Angle Mean Yaw", "3"},
        {"Gaze Angle Mean Pitch", "4"},
        {"Gaze Vector X", "0.1"},
        {"Gaze Vector Y", "0.2"},
        {"Gaze Vector Z", "0.3"},
        {"Gaze Vector Mean X", "0.4"},
        {"Gaze Vector Mean Y", "0.5"},
        {"Gaze Vector Mean Z", "0.6"},
        {"Gaze Left Eye Occluded", "1"},
        {"Gaze Right Eye Occluded", "0"},
        {"Gaze Left Eye Tracked", "1"},
        {"Gaze Right Eye Tracked", "0"},
        {"Gaze Head Pose Fallback", "0"},
        {"Attention Valid", "1"},
        {"Attention Looked Ahead", "1"},
        {"Attention Looked Object", "Monitor"},
        {"Attention Gaze Origin X", "0.5"},
        {"Attention Gaze Origin Y", "0"},
        {"Attention Gaze Vector Z", "-1"},
        {"Attention Projected Intersection X", "0.125"},
        {"Attention Projected Intersection Y", "0.75"},
        {"Action Units Valid", "1"},
        {"Action Units Confidence", "0.6"},
        {"Action Units AU01", "0"},
        {"Action Units AU02", "0.25"},
        {"Action Units AU45", "3.5"},
        {"Affect Valid", "1"},
        {"Affect Valence", "0.5"},
        {"Affect Arousal", "-0.25"},
        {"Affect Dominance", "0.125"},
        {"Affect Valence Confidence", "0.6"},
        {"Affect Arousal Confidence", "0.6"},
        {"Affect Dominance Confidence", "0.6"},
        {"Emotion Zone Valid", "1"},
        {"Emotion Zone Confidence", "0.6"},
        {"Emotion Zone", "Happy"},
        {"Emotion Zone Happy Probability", "0"},
        {"Emotion Zone Ecstatic Probability", "0.1"},
        {"Emotion Zone Horrified Probability", "0.7"},
        {"AVAD Valid", "1"},
        {"AVAD State", "1"},
        {"AVAD Confidence", "0.75"},
        {"Confusion Valid", "1"},
        {"Confusion Score", "2.5"},
        {"Interaction Engagement Valid", "1"},
        {"Interaction Engagement Score", "0.8"},
        {"Intention to Interact", "1"},
        {"VVAD Valid", "1"},
        {"VVAD State", "1"},
        {"VVAD Confidence", "0.9"},
    };
    const auto row = t.row_map(0);
    // row.at throws for a column that is missing from the file, so a renamed column ends the test
    // instead of being compared as empty text.
    for (const auto& [name, value] : expected) EXPECT_EQ(row.at(name), value) << name;
}

TEST_F(CSVWriterTest, BlankRowWritesEveryGroupAsInvalid) {
    CSVWriterMultiFace2 w;
    start(w, all_groups());
    Frame frame;
    frame.index = 7;
    frame.faces = {blank_face()};
    w.write_data(frame.data());
    w.stop_write();
    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), 1u);
    // Goes through the columns of the file and not through a list of names, so a new column whose
    // invalid text is neither 0 nor Unknown needs its own branch here.
    for (const auto& [name, value] : t.row_map(0)) {
        if (name == "Frame Index") {
            EXPECT_EQ(value, "7");
        } else if (name == "Frame Width") {
            EXPECT_EQ(value, "640");
        } else if (name == "Frame Height") {
            EXPECT_EQ(value, "480");
        } else if (name == "Attention Looked Object" || name == "Emotion Zone") {
            // These two columns hold text, so an invalid group gives them a word where the numeric
            // columns get 0.
            EXPECT_EQ(value, "Unknown") << name;
        } else {
            EXPECT_EQ(value, "0") << name;
        }
    }
}

TEST_F(CSVWriterTest, PartlyValidFacesFollowTheGroupRules) {
    CSVWriterMultiFace2 w;
    start(w, all_groups());
    // A placeholder for an untracked detection: only the face box.
    SDKFaceData placeholder = blank_face();
    placeholder.face_id = -5;
    // y = 0 still counts as inside; the next face shows that a negative x does not.
    placeholder.detection_box = placeholder.tracked_box = {30, 0, 64, 48};
    // The same at a negative coordinate: the box counts as invalid.
    SDKFaceData outside = placeholder;
    outside.face_id = -6;
    outside.detection_box = outside.tracked_box = {-2, 10, 64, 48};
    // Affect valid without ImHO: zero confidences, the stored score under the action units.
    SDKFaceData no_imho = full_face(-8);
    // The score stays stored while its group is invalid, and the columns treat that differently:
    // ImHO Score and the affect confidences are expected as 0, the action-unit confidence as 0.3.
    no_imho.imho_valid = false;
    no_imho.imho_score = 0.3f;
    no_imho.au_output.valid = false;
    no_imho.emotion_zones.valid = false;
    // This confidence is a field of its own and is written even though the zone group is invalid.
    no_imho.emotion_zone_confidence = 0.3f;
    // Valid groups with fewer values than columns.
    SDKFaceData sparse = full_face(-9);
    // X is cut and Y is not, so X2 must read 0 while Y67 keeps 267.5: a short list must not blank
    // the other one.
    sparse.face_points.x_68.resize(2);
    // AU01 has the value 0 anyway, so AU02, which is 0.25 in a full face, is the column that shows
    // the missing value.
    sparse.au_output.values.resize(1);
    // Surprised, the third zone, is the last with a value, 0.2; Neutral after it would be 0.3 and
    // is expected as 0.
    sparse.emotion_zones.values.resize(3);
    write(w, 0, {placeholder, outside, no_imho, sparse});
    w.stop_write();

    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), 4u);
    // Rows come largest detection index first.
    EXPECT_EQ(t.at(0, "Detection Index"), "-5");
    EXPECT_EQ(t.at(0, "Face Detection Valid"), "1");
    EXPECT_EQ(t.at(0, "Face Detection X"), "30");
    EXPECT_EQ(t.at(0, "Face Detection Y"), "0");
    EXPECT_EQ(t.at(0, "Face Detection Width"), "64");
    EXPECT_EQ(t.at(0, "Face Detection Height"), "48");
    EXPECT_EQ(t.at(0, "Emotion Zone Confidence"), "0");
    EXPECT_EQ(t.at(0, "Face Landmarks Valid"), "0");

    EXPECT_EQ(t.at(1, "Detection Index"), "-6");
    // An invalid box clears all five columns: the width 64 and height 48 are not printed beside a
    // rejected x.
    for (const char* c : {"Face Detection Valid", "Face Detection X", "Face Detection Y", "Face Detection Width",
                          "Face Detection Height"})
        EXPECT_EQ(t.at(1, c), "0") << c;

    EXPECT_EQ(t.at(2, "Detection Index"), "-8");
    EXPECT_EQ(t.at(2, "ImHO Valid"), "0");
    EXPECT_EQ(t.at(2, "ImHO Score"), "0");
    // Affect does not depend on ImHO for its own values; it stays valid while its confidences drop
    // to 0.
    EXPECT_EQ(t.at(2, "Affect Valid"), "1");
    EXPECT_EQ(t.at(2, "Affect Valence"), "0.5");
    for (const char* c : {"Affect Valence Confidence", "Affect Arousal Confidence", "Affect Dominance Confidence"})
        EXPECT_EQ(t.at(2, c), "0") << c;
    EXPECT_EQ(t.at(2, "Action Units Valid"), "0");
    EXPECT_EQ(t.at(2, "Action Units Confidence"), "0.3");
    EXPECT_EQ(t.at(2, "Action Units AU02"), "0");
    EXPECT_EQ(t.at(2, "Emotion Zone Valid"), "0");
    EXPECT_EQ(t.at(2, "Emotion Zone Confidence"), "0.3");
    EXPECT_EQ(t.at(2, "Emotion Zone"), "Unknown");
    EXPECT_EQ(t.at(2, "Emotion Zone Ecstatic Probability"), "0");

    EXPECT_EQ(t.at(3, "Face Landmarks X1"), "101");
    EXPECT_EQ(t.at(3, "Face Landmarks X2"), "0");
    EXPECT_EQ(t.at(3, "Face Landmarks Y67"), "267.5");
    EXPECT_EQ(t.at(3, "Action Units AU01"), "0");
    EXPECT_EQ(t.at(3, "Action Units AU02"), "0");
    EXPECT_EQ(t.at(3, "Emotion Zone Surprised Probability"), "0.2");
    EXPECT_EQ(t.at(3, "Emotion Zone Neutral Probability"), "0");
}

TEST_F(CSVWriterTest, RowsAreOrderedByDetectionIndexLargestFirst) {
    CSVWriterMultiFace2 w;
    start(w, wrapper_defaults());
    SDKFaceData blank = blank_face();
    // The faces are given out of order, with the blank face, index 0, in the middle.
    write(w, 3, {full_face(-2), full_face(-1), full_face(-12), blank, full_face(-3)});
    w.stop_write();
    const auto t = read_table(path_);
    std::vector<std::string> order;
    for (size_t r = 0; r < t.rows.size(); ++r) order.push_back(t.at(r, "Detection Index"));
    // The order is by number, not by text: as text, -12 would sort next to -1 and not after -3.
    EXPECT_EQ(order, (std::vector<std::string>{"0", "-1", "-2", "-3", "-12"}));
}

TEST_F(CSVWriterTest, NumbersUseTheStreamDefaultFormatWhateverTheLocale) {
    // A host locale with a decimal comma and digit grouping must not reach the file.
    struct Grouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // A group size of three: under this locale a plain stream would write 1234567 as 1.234.567
        // and 0.5 as 0,5, and that comma would add a field to the row.
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale object owns the facet and deletes it. The old global locale is kept because this
    // one would otherwise stay in force for the tests that run afterwards.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));

    KVCSVConfig c;
    c.frame_info = c.affect = true;
    CSVWriterMultiFace2 w;
    // Six significant digits: 12.345678 becomes 12.3457. Large values switch to the exponent form
    // at 1e+06, while 100000 is written in full; small ones such as 1e-07 use it too, while
    // 0.000123 does not.
    const struct {
        float value;
        const char* text;
    } cases[] = {{0.5f, "0.5"},   {12.345678f, "12.3457"},     {1e-7f, "1e-07"},        {-0.25f, "-0.25"},
                 {0.0f, "0"},     {1234567.0f, "1.23457e+06"}, {0.000123f, "0.000123"}, {100000.0f, "100000"},
                 {1e6f, "1e+06"}, {-1234.5f, "-1234.5"}};
    start(w, c);
    for (const auto& k : cases) {
        SDKFaceData f = full_face(-1);
        f.affect.valence = k.value;
        Frame frame;
        frame.index = 1234567;
        // The largest 16-bit width, long enough for digit grouping to show as 65.535.
        frame.width = 65535;
        frame.faces = {f};
        w.write_data(frame.data());
    }
    w.stop_write();
    // Restored before the results are checked, so the reader and any failure messages run under
    // the usual locale.
    std::locale::global(previous);

    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(t.at(i, "Affect Valence"), cases[i].text);
        EXPECT_EQ(t.at(i, "Frame Index"), "1234567");
        EXPECT_EQ(t.at(i, "Frame Width"), "65535");
    }
}

TEST(CSVText, FloatsMatchTheClassicStreamDefaultAcrossMagnitudes) {
    // A fixed seed gives the same numbers in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> mantissa(-10.0f, 10.0f);
    std::uniform_int_distribution<int> exponent(-12, 12);
    // Values where the rounding to six digits or the choice of form changes: 999999.5 carries over
    // to 1e+06, 123456.5 lies halfway between two six-digit numbers, 0.0001 is still written
    // without an exponent and 0.00001 is not. Negative zero keeps its sign.
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 0.1f,
                                 999999.5f,
                                 9999995.0f,
                                 0.0001f,
                                 0.00001f,
                                 123456.5f,
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
    // A mantissa of up to 10 in size times a power of ten from -12 to 12 covers both the plain and
    // the exponent form, with sizes up to about 1e13.
    for (int i = 0; i < 20000; ++i) values.push_back(mantissa(random) * std::pow(10.0f, exponent(random)));
    for (float v : values) {
        std::ostringstream stream;
        // Makes the reference text independent of the global locale.
        stream.imbue(std::locale::classic());
        stream << v;
        // append_float adds to the string it is given, so each value gets a new empty one.
        std::string text;
        csv::append_float(text, v);
        // ASSERT ends the test at the first difference instead of reporting up to 20,013 of them.
        ASSERT_EQ(text, stream.str()) << v;
    }
}

TEST_F(CSVWriterTest, TextFieldsWithSeparatorsAreQuotedAndOrdinaryTextIsNot) {
    // One ordinary name, then one with a comma, one with quotes and one with a line break.
    const std::vector<std::string> zones = {"Calm", "Up, beat", "Say \"hi\"", "Two\nlines"};
    SDKFaceData f = full_face(-1);
    f.emotion_zones.labels = zones;
    f.emotion_zones.values = {0.1f, 0.2f, 0.3f, 0.4f};
    f.emotion_zones.current_label = "Up, beat";
    f.attention.looked_at_area = "Desk, left\r\n";
    SDKFaceData plain = full_face(-2);
    // This face still holds eight zone values for four labels. The extra ones must not add fields
    // to the row, which the size check below would catch.
    plain.emotion_zones.labels = zones;
    plain.emotion_zones.current_label = "Calm";

    CSVWriterMultiFace2 w;
    start(w, all_groups(), zones);
    write(w, 0, {f, plain});
    w.stop_write();

    const std::string text = read_file(path_);
    // The whole column name is quoted, not just the zone part, and the quotes inside it are
    // doubled.
    EXPECT_NE(text.find(",Emotion Zone Calm Probability,\"Emotion Zone Up, beat Probability\","
                        "\"Emotion Zone Say \"\"hi\"\" Probability\",\"Emotion Zone Two\nlines Probability\","),
              std::string::npos);
    EXPECT_NE(text.find(",1,1,Monitor,"), std::string::npos);  // the plain row: unquoted
    EXPECT_NE(text.find(",1,0.6,Calm,"), std::string::npos);

    const auto t = read_table(path_);
    // 217 + 15 + 4 = 236 columns: with the action units unchanged, the zone list alone moves the
    // total.
    ASSERT_EQ(t.header.size(), 217u + 15u + zones.size());
    ASSERT_EQ(t.rows.size(), 2u);
    for (const auto& row : t.rows) EXPECT_EQ(row.size(), t.header.size());
    EXPECT_EQ(t.at(0, "Emotion Zone"), "Up, beat");
    // The carriage return and line feed inside the quotes come back byte for byte; neither ends
    // the row.
    EXPECT_EQ(t.at(0, "Attention Looked Object"), "Desk, left\r\n");
    EXPECT_EQ(t.at(0, "Emotion Zone Up, beat Probability"), "0.2");
    EXPECT_EQ(t.at(0, "Emotion Zone Two\nlines Probability"), "0.4");
    EXPECT_EQ(t.at(0, "Attention Gaze Origin X"), "0.5");
    EXPECT_EQ(t.at(1, "Attention Looked Object"), "Monitor");
}

// Names come from configuration files: one that a spreadsheet would run as a formula is written
// as a text cell (a leading apostrophe); ordinary names and the numbers stay as they are.
TEST_F(CSVWriterTest, NamesThatLookLikeFormulasAreWrittenAsText) {
    struct Case {
        std::string name;
        std::string cell;  // as read back by a CSV reader
    };
    // The first character decides: names that begin with =, +, -, @, a tab or a carriage return
    // are marked, while Desk = left is not. A name that already begins with an apostrophe gets no
    // second one.
    const Case cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
        {"+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "'\r=1"},
        {"Monitor", "Monitor"},
        {"Desk = left", "Desk = left"},
        {"'quoted", "'quoted"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SDKFaceData f = full_face(-1);
        f.attention.looked_at_area = c.name;
        f.emotion_zones.current_label = c.name;
        // Begins with a minus sign like the name -2+3, but comes from a number and must stay
        // readable as one.
        f.affect.valence = -0.5f;
        CSVWriterMultiFace2 w;
        start(w, all_groups());
        write(w, 0, {f});
        w.stop_write();
        const auto t = read_table(path_);
        ASSERT_EQ(t.rows.size(), 1u) << c.name;
        EXPECT_EQ(t.at(0, "Attention Looked Object"), c.cell);
        EXPECT_EQ(t.at(0, "Emotion Zone"), c.cell);
        EXPECT_EQ(t.at(0, "Affect Valence"), "-0.5") << "numbers are never marked";
    }
}

TEST_F(CSVWriterTest, StandardParserReadsEveryColumnByName) {
    const std::vector<std::string> zones = {"Happy", "Calm, quiet", "Say \"hi\""};
    SDKFaceData odd = full_face(-1);
    odd.emotion_zones.labels = zones;
    odd.emotion_zones.values = {0.5f, 0.25f, 0.125f};
    odd.emotion_zones.current_label = "Calm, quiet";
    odd.attention.looked_at_area = "Desk\nleft";
    CSVWriterMultiFace2 w;
    start(w, all_groups(), zones);
    // The face with index -2 still has the eight standard zones while the header has three, so its
    // surplus values must not lengthen the row.
    write(w, 0, {odd, full_face(-2), blank_face()});
    write(w, 1, {blank_face()});
    w.stop_write();

    // A second reader guards against parse and the writer sharing one wrong idea of the format.
    // Where the interpreter is missing, the test is skipped, not failed.
    const auto output = testing_csv::read_with_python(path_);
    if (!output) GTEST_SKIP() << "no /usr/bin/python3";
    const auto doc = nlohmann::json::parse(*output);
    const auto header = parse(read_file(path_)).front();
    EXPECT_EQ(doc["columns"].get<std::vector<std::string>>(), header);
    EXPECT_EQ(doc["ragged"], 0);
    const auto& rows = doc["rows"];
    ASSERT_EQ(rows.size(), 4u);
    // The blank face was passed last but comes first, as its index 0 is the largest of frame 0.
    // rows[3] is the single row of frame 1.
    EXPECT_EQ(rows[0]["Detection Index"], "0");
    EXPECT_EQ(rows[1]["Detection Index"], "-1");
    EXPECT_EQ(rows[1]["Emotion Zone"], "Calm, quiet");
    EXPECT_EQ(rows[1]["Emotion Zone Calm, quiet Probability"], "0.25");
    EXPECT_EQ(rows[1]["Emotion Zone Say \"hi\" Probability"], "0.125");
    EXPECT_EQ(rows[1]["Attention Looked Object"], "Desk\nleft");
    EXPECT_EQ(rows[1]["VVAD Confidence"], "0.9");
    EXPECT_EQ(rows[2]["Attention Looked Object"], "Monitor");
    EXPECT_EQ(rows[3]["Frame Index"], "1");
}

// ---------------------------------------------------------------------------------------------
// Identity rewrite

SDKFaceData tracked(int64_t face_id, int32_t identity) {
    // A blank face with nothing but a track index and an identity. Identity 0 stands for unknown:
    // the group is then invalid and the count 0; otherwise the count is 3.
    SDKFaceData f = blank_face();
    f.face_id = face_id;
    f.reid.valid = identity != 0;
    f.reid.current_identity_number = identity;
    f.reid.identities_count = identity != 0 ? 3 : 0;
    return f;
}

TEST_F(CSVWriterTest, IdentityRewriteBackFillsEachTrack) {
    KVCSVConfig c = wrapper_defaults();
    // The rewrite needs Detection Index from the frame group and Face ID Current from this one,
    // and the wrapper's flags lack the second.
    c.face_id = true;
    CSVWriterMultiFace2 w;
    start(w, c);
    // -1: unknown for two frames, then identity 3.   -2: identity 2, then lost its identity.
    // -3: never identified.   0: the blank row; here even a blank row with an identity.
    write(w, 0, {tracked(-1, 0), tracked(-2, 2), tracked(-3, 0)});
    write(w, 1, {tracked(-1, 0), tracked(-2, 2), tracked(-3, 0)});
    write(w, 2, {tracked(-1, 3), tracked(-2, 0)});
    write(w, 3, {tracked(-1, 3), tracked(-2, 0)});
    write(w, 4, {tracked(0, 0)});
    write(w, 5, {tracked(0, 4)});
    // A track enters the map with its first known identity and then follows its latest one, so -2
    // falls back from 2 to 0, while -3, which was not identified in any frame, is absent.
    EXPECT_EQ(w.detection_identities(), (std::map<int32_t, int32_t>{{-2, 0}, {-1, 3}, {0, 4}}));

    w.stop_write();
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));

    const auto t = read_table(path_);
    // 3 + 3 + 2 + 2 + 1 + 1 rows for the six frames.
    ASSERT_EQ(t.rows.size(), 12u);
    std::vector<std::string> got;
    for (size_t r = 0; r < t.rows.size(); ++r)
        got.push_back(t.at(r, "Detection Index") + ":" + t.at(r, "Face ID Valid") + ":" + t.at(r, "Face ID Current"));
    // Just the current identity is replaced. Track -1 gets 3 in its first rows with the valid flag
    // still 0, and track -2 loses its 2 with the flag still 1. The row 0:0:0 stays although the
    // map holds 4 for index 0: blank rows are not back-filled.
    EXPECT_EQ(got, (std::vector<std::string>{"-1:0:3", "-2:1:0", "-3:0:0", "-1:0:3", "-2:1:0", "-3:0:0", "-1:1:3",
                                             "-2:0:0", "-1:1:3", "-2:0:0", "0:0:0", "0:1:4"}));
    // Nothing else changed: the other fields of every row are as written.
    for (size_t r = 0; r < t.rows.size(); ++r) EXPECT_EQ(t.rows[r].size(), t.header.size());
}

TEST_F(CSVWriterTest, RewriteLeavesEveryOtherByteAlone) {
    KVCSVConfig c = all_groups();
    CSVWriterMultiFace2 w;
    start(w, c);
    for (uint64_t i = 0; i < 300; ++i) {  // more rows than one batch
        SDKFaceData a = full_face(-1);
        // Track -1 is unknown in frames 0 to 289, so 290 rows change from 0 to 7 in the rewrite.
        a.reid.valid = i >= 290;
        a.reid.current_identity_number = a.reid.valid ? 7 : 0;
        SDKFaceData b = full_face(-2);
        // The identity number 2 from full_face stays in this face with the valid flag off. Rows of
        // this track must come through the rewrite unchanged, or the byte comparison below finds
        // more than the 290 expected differences.
        b.reid.valid = false;
        write(w, i, {a, b});
    }
    // Close without the rewrite to keep the file as written.
    w.set_output_path("");
    w.stop_write();
    const std::string written = read_file(path_);

    w.set_output_path(path_);
    // Called directly, postProcess works on the path set now and on the identities the writer
    // still holds from the rows above; 0 means success.
    ASSERT_EQ(w.postProcess(), 0);
    const std::string rewritten = read_file(path_);
    ASSERT_EQ(written.size(), rewritten.size());  // "0" became "7": same length
    size_t differing = 0;
    for (size_t i = 0; i < written.size(); ++i)
        if (written[i] != rewritten[i]) {
            ++differing;
            EXPECT_EQ(written[i], '0');
            EXPECT_EQ(rewritten[i], '7');
        }
    EXPECT_EQ(differing, 290u);
    // 300 * 2 rows and the header give 601 line ends, so no line was lost or added.
    EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 601);

    // A second rewrite changes nothing.
    ASSERT_EQ(w.postProcess(), 0);
    EXPECT_EQ(read_file(path_), rewritten);
}

TEST_F(CSVWriterTest, RewriteCopiesFilesWithoutTheTwoColumnsUnchanged) {
    for (bool frame_info : {false, true}) {
        KVCSVConfig c = all_groups();
        c.frame_info = frame_info;
        c.face_id = !frame_info;  // one of the two columns only
        CSVWriterMultiFace2 w;
        start(w, c);
        write(w, 0, {tracked(-1, 0)});
        write(w, 1, {tracked(-1, 5)});
        // The map does hold an identity, so the unchanged file below comes from the missing column
        // and not from having nothing to fill in.
        ASSERT_EQ(w.detection_identities().at(-1), 5);
        w.set_output_path("");
        w.stop_write();
        const std::string written = read_file(path_);
        w.set_output_path(path_);
        // A missing column is not a failure: the file is kept and the result is 0.
        EXPECT_EQ(w.postProcess(), 0);
        EXPECT_EQ(read_file(path_), written);
    }
}

TEST_F(CSVWriterTest, RewriteLeavesLinesWithoutAUsableDetectionIndexUnchanged) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    CSVWriterMultiFace2 w;
    start(w, c);
    write(w, 0, {tracked(-1, 0)});
    write(w, 1, {tracked(-1, 6)});
    w.set_output_path("");
    w.stop_write();
    // Hand-made lines after the writer's rows.
    {
        std::ofstream out(path_, std::ios::app);
        // Rows here have seven fields, the second being the track and the sixth the current
        // identity. -4294967297 is -1 - 2^32, so cutting it to 32 bits would give -1.
        out << "2,abc,1,1,0,0,0\n"          // not a number
            << "2,-1.5,1,1,0,0,0\n"         // not an integer
            << "2,-4294967297,1,1,0,0,0\n"  // beyond 32 bits: would alias -1
            << "2,,1,1,0,0,0\n"             // empty
            << "\n"                         // empty line
            << "2,-1,1,1\n"                 // too few fields
            << "2,-1,1,1,0,0,9,extra,\"q,q\"\n"
            << "2,-1,1,1,0,0,0";  // no line end at the end of the file
    }
    w.set_output_path(path_);
    ASSERT_EQ(w.postProcess(), 0);
    const std::string text = read_file(path_);
    const std::string header =
        "Frame Index,Detection Index,Frame Width,Frame Height,Face ID Valid,Face ID Current,"
        "Face ID Count\n";
    // Three rows change their sixth field from 0 to 6: the writer's first, the one with extra
    // fields, and the last. The row with four fields has no sixth one to replace. The last line
    // also gains the line end it lacked.
    EXPECT_EQ(text, header +
                        "0,-1,640,480,0,6,0\n"
                        "1,-1,640,480,1,6,3\n"
                        "2,abc,1,1,0,0,0\n"
                        "2,-1.5,1,1,0,0,0\n"
                        "2,-4294967297,1,1,0,0,0\n"
                        "2,,1,1,0,0,0\n"
                        "\n"
                        "2,-1,1,1\n"
                        "2,-1,1,1,0,6,9,extra,\"q,q\"\n"
                        "2,-1,1,1,0,6,0\n");
}

TEST_F(CSVWriterTest, QuotedLineBreaksDoNotStartNewRowsInTheRewrite) {
    // A looked-at object name that spans two lines, whose second line would otherwise look like
    // a row of track -1.
    KVCSVConfig c;
    c.frame_info = c.face_id = c.attention = true;
    CSVWriterMultiFace2 w;
    start(w, c);
    SDKFaceData f = tracked(-2, 0);
    f.attention.valid = true;
    // Taken line by line, the second line would be a row of track -1 and would become
    // 0,-1,0,0,0,8,0.
    f.attention.looked_at_area = "x\n0,-1,0,0,0,0,0";
    write(w, 0, {f});
    write(w, 1, {tracked(-1, 8)});
    w.stop_write();
    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.at(0, "Attention Looked Object"), "x\n0,-1,0,0,0,0,0");
    // Track -2 has no known identity, so its row keeps 0 beside the 8 of the other track.
    EXPECT_EQ(t.at(0, "Face ID Current"), "0");
    EXPECT_EQ(t.at(1, "Face ID Current"), "8");
}

TEST_F(CSVWriterTest, RewriteNeverDropsTheLinesOfAFieldLeftOpen) {
    // A hand-edited row whose "Face ID Current" field opens a quote that the following lines never
    // close (found by the fuzz program): that field runs to the end of the file, and replacing it
    // would drop every line after it. The rewrite leaves it alone, and every line stays a line.
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    CSVWriterMultiFace2 w;
    start(w, c);
    write(w, 0, {tracked(-1, 4)});
    w.set_output_path("");
    w.stop_write();
    // The lines that begin with 3 and 4 look like rows of track -1, but they lie inside the open
    // field, so their 0 must not become 4.
    const std::string tail = "2,-1,1,1,0,\"open,0\n3,-1,1,1,0,0,0\n\n4,-1,1,1,0,0,0\n";
    {
        std::ofstream out(path_, std::ios::app);
        out << tail;
    }
    w.set_output_path(path_);
    ASSERT_EQ(w.postProcess(), 0);
    const std::string text = read_file(path_);
    // The header, the writer's row and the four line ends of the tail, the empty line included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    EXPECT_NE(text.find("0,-1,640,480,1,4,"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(CSVWriterTest, SecondStartKeepsTheFileAndWritesTheHeaderAgain) {
    CSVWriterMultiFace2 w;
    start(w, wrapper_defaults());
    write(w, 0, {blank_face()});
    // A start while the file is open reports success and leaves the file and its rows in place.
    EXPECT_EQ(w.start_write(), 0);
    w.write_header(kZones, kActionUnits);
    write(w, 1, {blank_face()});
    w.stop_write();
    const auto records = parse(read_file(path_));
    // Header, row, header, row: write_header writes on both calls, so the second header lands
    // between the data.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], records[2]);
    EXPECT_EQ(records[1][0], "0");
    EXPECT_EQ(records[3][0], "1");
}

TEST_F(CSVWriterTest, NewFileAfterStopIsTruncatedAndTheIdentityMapCarriesOver) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    CSVWriterMultiFace2 w;
    start(w, c);
    write(w, 0, {tracked(-1, 2)});
    w.stop_write();
    EXPECT_FALSE(w.is_writing());
    write(w, 1, {tracked(-1, 2)});  // no file open: nothing written, nothing remembered
    // Unlike a second start on an open file, this one empties the file, so the row of frame 0 is
    // gone.
    start(w, c);
    // The unknown identity replaces the 2 carried over from the first file, so this row is
    // expected to keep 0. With the old 2 still in the map, the rewrite would fill it in.
    write(w, 2, {tracked(-1, 0)});
    w.stop_write();
    EXPECT_EQ(read_file(path_),
              "Frame Index,Detection Index,Frame Width,Frame Height,Face ID Valid,Face ID Current,Face ID Count\n"
              "2,-1,640,480,0,0,0\n");
}

TEST_F(CSVWriterTest, DestructionClosesTheFileWithoutTheRewrite) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    {
        // The block ends without stop_write, so the destructor has to close the file.
        CSVWriterMultiFace2 w;
        start(w, c);
        write(w, 0, {tracked(-1, 0)});
        write(w, 1, {tracked(-1, 3)});
    }
    const auto t = read_table(path_);
    ASSERT_EQ(t.rows.size(), 2u);
    // The rewrite would have put 3 here.
    EXPECT_EQ(t.at(0, "Face ID Current"), "0");
}

// Two analyses given one results file (two copies of a program sharing a folder, two analyses of
// videos of the same name): the second is refused, and says why, while the first writes and
// rewrites the file; the first's rows are neither emptied nor mixed with the second's. Once the
// first has finished, the file may be started again.
TEST_F(CSVWriterTest, SecondWriterOfAFileInUseIsRefusedAndLeavesItWhole) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    CSVWriterMultiFace2 first;
    start(first, c);
    write(first, 0, {tracked(-1, 2)});

    // Checks the refusal inside one process. The row it tries to write afterwards belongs to track
    // -9, which would stand out if it reached the file.
    const auto refused = [&](CSVWriterMultiFace2& other) {
        other.set_output_path(path_);
        other.set_config(c);
        ::testing::internal::CaptureStderr();
        const int code = other.start_write();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        // The error names the path and gives the reason, which sets this case apart from a path
        // that cannot be opened.
        EXPECT_EQ(other.write_error(), "Error opening CSV file: " + path_ + ": another analysis is writing this file");
        EXPECT_FALSE(other.is_writing());
        other.write_header(kZones, kActionUnits);
        write(other, 0, {tracked(-9, 5)});
    };
    {
        CSVWriterMultiFace2 second;
        refused(second);
        // The same in another process.
        EXPECT_TRUE(start_fails_in_child([](const CSVWriterMultiFace2& w) { return !w.is_writing(); }))
            << "another process started on the file in use";
        ::testing::internal::CaptureStderr();
        second.stop_write();  // its rewrite leaves the first writer's file alone too
        ::testing::internal::GetCapturedStderr();
    }
    // The first writer goes on after the refusals and before its own stop, so damage to its open
    // file would show in the rows read below.
    write(first, 1, {tracked(-1, 3)});
    ::testing::internal::CaptureStdout();
    first.stop_write();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.write_error(), "");
    const auto t = read_table(path_);
    // Two rows, both from the first writer: nothing of track -9 is mixed in or has taken their
    // place.
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.at(0, "Detection Index"), "-1");
    EXPECT_EQ(t.at(0, "Face ID Current"), "3") << "the first writer's identity rewrite";
    EXPECT_EQ(t.at(1, "Frame Index"), "1");

    // The first writer still exists here, so it is stop_write, not its destruction, that frees the
    // file.
    CSVWriterMultiFace2 later;
    start(later, c);
    write(later, 0, {tracked(-4, 1)});
    later.stop_write();
    EXPECT_EQ(later.write_error(), "");
    EXPECT_EQ(read_table(path_).rows.size(), 1u);
}

// A program killed while it writes (a crash, a kill by the user) leaves the header and every
// frame written so far, each row whole, whatever the rows' length: readers that refuse a ragged
// row still read the file, and nothing of a frame is half there.
TEST_F(CSVWriterTest, ProgramKilledWhileWritingLeavesWholeRowsOfEveryWrittenFrame) {
    // Rows of 240 columns and of 26 (4 + 4 + 7 + 3 + 8), so that both long and short rows are cut
    // off by the kill. The case with no frames leaves just the header.
    for (const auto& [config, frames] : std::vector<std::pair<KVCSVConfig, size_t>>{
             {all_groups(), 0}, {all_groups(), 7}, {wrapper_defaults(), 1}, {wrapper_defaults(), 40}}) {
        // Without this, a file from the round before could pass for this one's.
        fs::remove(path_);
        const kvtest::ChildResult r = kvtest::run_in_child(
            [&] {
                CSVWriterMultiFace2 w;
                w.set_output_path(path_);
                w.set_config(config);
                // If the start fails, the child ends normally, and the parent's check that it did
                // not finish then fails.
                if (w.start_write() != 0) return 1;
                w.write_header(kZones, kActionUnits);
                for (uint64_t i = 0; i < frames; ++i) {
                    Frame f;
                    f.index = i;
                    f.faces = {full_face(-1), full_face(-2)};
                    w.write_data(f.data());
                }
                ::raise(SIGKILL);
                // SIGKILL cannot be caught, so no destructor runs and no buffer is flushed after
                // it; what the file holds was handed to the system earlier. This line is reached
                // when the signal could not be sent.
                return 2;
            },
            std::chrono::seconds(20));
        // Here a child ended by the signal is the wanted result, and it counts as not finished.
        ASSERT_FALSE(r.finished) << r.how;
        const std::string text = read_file(path_);
        ASSERT_FALSE(text.empty()) << frames << " frames: not even the header";
        EXPECT_EQ(text.back(), '\n') << frames << " frames: the file ends inside a row";
        const auto records = parse(text);
        // The header and two faces per frame: 7 frames give 15 records and 40 give 81.
        ASSERT_EQ(records.size(), 1 + 2 * frames) << frames << " frames";
        for (size_t k = 1; k < records.size(); ++k)
            ASSERT_EQ(records[k].size(), records[0].size()) << frames << " frames, row " << k;
    }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(CSVWriterTest, UnwritableFolderReportsAndWritesNothing) {
    // A regular file stands where the path needs a folder, so the open fails for any user, even
    // one to whom permission bits do not apply.
    const std::string blocker = (dir_ / "not-a-folder").string();
    std::ofstream(blocker) << "x";
    const std::string path = blocker + "/results.csv";
    CSVWriterMultiFace2 w;
    w.set_output_path(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(w.start_write(), 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KV.Quorin | ERROR | UNABLE TO OPEN CSV FILE"), std::string::npos) << err;
    EXPECT_FALSE(w.is_writing());
    w.write_header(kZones, kActionUnits);
    write(w, 0, {tracked(-1, 2)});
    // Identities are not collected while no file is open, so a later file does not inherit them.
    EXPECT_TRUE(w.detection_identities().empty());

    ::testing::internal::CaptureStderr();
    // With the path still set, stop_write tries the rewrite even after a failed start, and that
    // reports an error of its own.
    w.stop_write();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error opening file for post-processing: " + path), std::string::npos) << err;
    EXPECT_EQ(read_file(blocker), "x");
}

// A file the disk could not take in full is told apart from a complete one after stop_write,
// with the system's reason; a complete file, and the next file started, have no write error.
TEST_F(CSVWriterTest, FileCutShortByTheFileSystemKeepsItsWriteErrorAfterStop) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    {
        CSVWriterMultiFace2 w;
        start(w, c);
        write(w, 0, {tracked(-1, 2)});
        w.stop_write();
        EXPECT_EQ(w.write_error(), "");
    }

    CSVWriterMultiFace2 w;
    {
        // Files of this process may not grow past 256 bytes (as on a full disk, the write fails).
        kvtest::FileSizeLimit limit(256);
        ASSERT_TRUE(limit.set());
        start(w, c);
        // Told when the write fails (each frame is handed to the system as it is written), or at the
        // stop at the latest.
        ::testing::internal::CaptureStderr();
        // The header takes 97 bytes and each of the first rows 19, so 97 + 8 * 19 = 249 bytes fit
        // and the ninth row crosses the limit. The frames after it still go through write_data,
        // which has to bear calls after a failure.
        for (uint64_t i = 0; i < 100; ++i) write(w, i, {tracked(-1, 2)});
        w.stop_write();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Lifted before the checks, so that the limit cannot cut the test's own output or the
        // files written further down.
        ASSERT_TRUE(limit.restore());
        EXPECT_NE(err.find("Error writing CSV file: " + path_), std::string::npos) << err;
    }
    EXPECT_LE(fs::file_size(path_), 256u);
    // The last part is the system's text for a file over its size limit; a full disk would give
    // another reason after the same beginning.
    EXPECT_EQ(w.write_error(), "Error writing CSV file: " + path_ + ": File too large");
    w.stop_write();  // a second stop does not make the cut file complete
    EXPECT_NE(w.write_error(), "");

    // The next file starts without the old failure.
    start(w, c);
    write(w, 0, {tracked(-1, 2)});
    w.stop_write();
    EXPECT_EQ(w.write_error(), "");
    EXPECT_EQ(read_table(path_).rows.size(), 1u);

    // A file that cannot be opened, and a rewrite that cannot be written, are failures too.
    CSVWriterMultiFace2 nowhere;
    // The folder does not exist, and the writer is expected to report that and not to create it.
    nowhere.set_output_path((dir_ / "missing" / "r.csv").string());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nowhere.start_write(), 1);
    nowhere.stop_write();
    ::testing::internal::GetCapturedStderr();
    // The stop after the failed start has no file to rewrite either, but the error of the start is
    // the one that is kept.
    EXPECT_EQ(nowhere.write_error(),
              "Error opening CSV file: " + (dir_ / "missing" / "r.csv").string() + ": No such file or directory");
    start(w, c);
    // A folder at the temporary name makes the rewrite fail, while the results file itself can be
    // closed normally.
    fs::create_directory(path_ + ".tmp");
    ::testing::internal::CaptureStderr();
    w.stop_write();
    ::testing::internal::GetCapturedStderr();
    // rfind from position 0 tests for a prefix, since the system's reason follows the path.
    EXPECT_EQ(w.write_error().rfind("Error opening file for post-processing: " + path_ + ".tmp", 0), 0u)
        << w.write_error();
}

// A results file whose name takes (nearly) the longest name the system allows still gets its
// identity rewrite: the temporary file's name is shortened, not refused by the system.
TEST_F(CSVWriterTest, LongestFileNamesAreRewrittenToo) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    // With .tmp added, a limit of 255 bytes leaves 251 for the rest. In the second name, 246
    // letters L and five more bytes end after the first byte of the third accented letter.
    const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte letters
    // 255 bytes; 254 bytes whose shortened temporary name would end inside a letter.
    for (const std::string& name : {std::string(251, 'L') + ".csv", std::string(246, 'L') + accents + ".c"}) {
        path_ = (dir_ / name).string();
        CSVWriterMultiFace2 w;
        start(w, c);
        write(w, 0, {tracked(-1, 0)});
        write(w, 1, {tracked(-1, 3)});
        w.stop_write();
        EXPECT_EQ(w.write_error(), "") << name.size();
        const auto t = read_table(path_);
        ASSERT_EQ(t.rows.size(), 2u);
        EXPECT_EQ(t.at(0, "Face ID Current"), "3") << "the track's final identity in its first row";
        // Counting the entries works whatever shortened name the temporary file had.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary left";
        // The folder has to be empty again, or the count for the second name would be 2.
        fs::remove(path_);
    }
}

// A symbolic link planted at the results file's name, or at its rewrite's temporary name, is
// replaced by the writer's own file; what it points to (written or not, existing or not) is never
// written. A pipe at the name fails the start instead of waiting for a reader.
TEST_F(CSVWriterTest, LinksAtTheFileNamesAreReplacedNeverWrittenThrough) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    // A second folder keeps the link targets out of dir_, whose entries are counted below.
    const fs::path elsewhere = kvtest::fresh_test_dir("kv_csv_elsewhere");
    const fs::path target = elsewhere / "precious.txt";
    const fs::path missing = elsewhere / "made.txt";
    struct Case {
        const char* what;
        std::string link;  // where the link is planted
        fs::path to;
    };
    const Case cases[] = {
        {"link at the results name", path_, target},
        {"dangling link at the results name", path_, missing},
        {"link at the temporary name", path_ + ".tmp", target},
    };
    for (const Case& k : cases) {
        // Written anew for each case, so damage in one case cannot carry over to the next.
        std::ofstream(target) << "keep me";
        // Leaves the link of the second case without a target, and lets the later check show that
        // nothing was created through it.
        fs::remove(missing);
        // Planted before the writer starts, also at the temporary name, which comes into use with
        // the rewrite in stop_write.
        fs::create_symlink(k.to, k.link);
        CSVWriterMultiFace2 w;
        start(w, c);
        write(w, 0, {tracked(-1, 0)});
        write(w, 1, {tracked(-1, 3)});
        w.stop_write();
        EXPECT_EQ(w.write_error(), "") << k.what;
        EXPECT_EQ(read_file(target.string()), "keep me") << k.what;
        EXPECT_FALSE(fs::exists(missing)) << k.what;
        // symlink_status looks at the entry itself; a plain status would follow a link and accept
        // its target as the regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_))) << k.what;
        const auto t = read_table(path_);
        ASSERT_EQ(t.rows.size(), 2u) << k.what;
        EXPECT_EQ(t.at(0, "Face ID Current"), "3") << k.what;
        // One entry: neither the planted link nor a temporary file is left beside the results.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << k.what;
        fs::remove(path_);
    }

    // In a child process of its own, so that a start that waits fails here instead of hanging.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_TRUE(start_fails_in_child([&](const CSVWriterMultiFace2& w) {
        return w.write_error().rfind("Error opening CSV file: " + path_, 0) == 0;
    })) << "the start fails and says which file";
    // Lies outside dir_, so TearDown does not remove it.
    fs::remove_all(elsewhere);
}

TEST_F(CSVWriterTest, EmptyPathOpensNothingAndSkipsTheRewrite) {
    CSVWriterMultiFace2 w;
    w.set_config(all_groups());
    // With no path set, a start counts as a success although it opens nothing, so the return value
    // alone does not tell whether rows will be written; is_writing() does.
    EXPECT_EQ(w.start_write(), 0);
    EXPECT_FALSE(w.is_writing());
    w.write_header(kZones, kActionUnits);
    write(w, 0, {tracked(-1, 2)});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    w.stop_write();
    // Neither an error nor the log lines of the rewrite appear, so the stop has to skip the
    // rewrite before announcing it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CSVWriterTest, RewriteThatCannotBeWrittenKeepsTheOriginal) {
    KVCSVConfig c;
    c.frame_info = c.face_id = true;
    CSVWriterMultiFace2 w;
    start(w, c);
    write(w, 0, {tracked(-1, 0)});
    write(w, 1, {tracked(-1, 3)});
    w.set_output_path("");
    w.stop_write();
    // The path is set again so that postProcess has a file to work on. The writer still holds
    // identity 3 for track -1, so a rewrite that went through would change the first row.
    w.set_output_path(path_);
    const std::string written = read_file(path_);

    // The temporary file cannot be created.
    fs::create_directory(path_ + ".tmp");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(w.postProcess(), 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error opening file for post-processing: " + path_ + ".tmp"), std::string::npos) << err;
    // The first row still has identity 0: the results file stays as it was when its replacement
    // cannot be made.
    EXPECT_EQ(read_file(path_), written);
    // Clears the name for the next case, where the temporary file can be created but not filled.
    fs::remove(path_ + ".tmp");

    // Writing the temporary file fails (as on a full disk: files of this process may not grow
    // past 64 bytes, fewer than the file holds). The limit also cuts the captured log, so the
    // failure is read from a writer of its own.
    {
        // The header of 97 bytes and two rows of 19 make 135, so the copy has to hit the limit of
        // 64 bytes.
        ASSERT_GT(written.size(), 64u);
        // This writer has seen no rows and holds no identities, yet its rewrite still copies the
        // file and so reaches the limit.
        CSVWriterMultiFace2 full;
        full.set_output_path(path_);
        kvtest::FileSizeLimit limit(64);
        ASSERT_TRUE(limit.set());
        ::testing::internal::CaptureStderr();
        const int code = full.postProcess();
        ::testing::internal::GetCapturedStderr();
        // The limit is lifted before the checks below, as their messages could be cut by it too.
        ASSERT_TRUE(limit.restore());
        EXPECT_EQ(code, 1);
        EXPECT_EQ(full.write_error().rfind("Error writing file for post-processing: " + path_ + ".tmp", 0), 0u)
            << full.write_error();
        EXPECT_EQ(read_file(path_), written);
        // symlink_status finds anything at that name, even a link without a target. The partly
        // written temporary file has to be gone after the failure.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + ".tmp")));
    }

    // The results file has gone: reported, nothing created.
    fs::remove(path_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(w.postProcess(), 1);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error opening file for post-processing: " + path_), std::string::npos) << err;
    // The rewrite may not leave an empty temporary or results file behind when there is nothing to
    // read.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CSVWriterTest, RewriteLogsItsStartAndDuration) {
    CSVWriterMultiFace2 w;
    start(w, wrapper_defaults());
    write(w, 0, {blank_face()});
    ::testing::internal::CaptureStdout();
    // This configuration has no Face ID Current column, so nothing gets filled in, but the rewrite
    // still runs and logs both lines.
    w.stop_write();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("KV.Quorin | INFO | Post-processing CSV data...\n"), std::string::npos) << out;
    // The duration differs between runs, so just the words before and after it are compared.
    EXPECT_NE(out.find("KV.Quorin | INFO | Post-processing CSV data... done in "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms.\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tvk
