// A real video through the library's public facade into a results file, read back by Python's
// csv module by column name: one frame index per analysed frame, one row per tracked face (at
// least one row per frame), and the tracked rows carry what the facade reported for that frame.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "kvtest/facade.h"
#include "kvtest/files.h"
#include "../../components/tests/face_video.h"
#include "api/QuorinAPI.h"
#include "csv_reader.h"
#include "python_csv.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using testing_csv::all_groups;

// A value as the file prints it (6 significant digits) against the value the facade reported.
bool close_to(const std::string& text, float value) {
    const double v = std::stod(text);
    return std::abs(v - value) <= 1e-5 * std::abs(value) + 1e-6;
}

TEST(FacadeResultsFile, RealVideoGivesOneRowPerFaceAndFrameReadableByName) {
    const kvtest::FaceVideo video = kvtest::make_face_video(45);
    ASSERT_TRUE(video.error.empty()) << video.error;

    const fs::path dir = kvtest::fresh_temp_dir("kv_facade_csv");
    const std::string path = (dir / "analysis.csv").string();

    std::vector<std::vector<QuorinPredictions>> reported;
    {
        const kvtest::ResultsLog quiet;
        QuorinAPI api;
        ASSERT_EQ(kvtest::init_for_results(api, dir), 0);
        // As the desktop analyser prepares an analysis.
        api.reset();
        api.set_video_fps(15.0f);
        api.set_output_path(path);
        ASSERT_EQ(api.start_write(all_groups()), 0);
        for (const cv::Mat& image : video.frames) reported.push_back(kvtest::run_frame_and_report(api, image));
        api.stop_write();
    }
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    const auto output = testing_csv::read_with_python(path);
    if (!output) GTEST_SKIP() << "no /usr/bin/python3";
    const auto doc = nlohmann::json::parse(*output);
    const auto columns = doc["columns"].get<std::vector<std::string>>();
    EXPECT_EQ(columns, testing_csv::read_table(path).header);
    EXPECT_EQ(doc["ragged"], 0);

    // The header: every group, with the action-unit names and zone labels the engine offers.
    std::vector<std::string> au_names, zone_labels;
    for (const auto& c : columns) {
        if (c.rfind("Action Units ", 0) == 0 && c != "Action Units Valid" && c != "Action Units Confidence")
            au_names.push_back(c.substr(13));
        if (c.rfind("Emotion Zone ", 0) == 0 && c.size() > 25 && c.substr(c.size() - 12) == " Probability")
            zone_labels.push_back(c.substr(13, c.size() - 25));
    }
    EXPECT_EQ(columns.size(), 217u + au_names.size() + zone_labels.size());
    // Once the action-unit and emotion-zone analyses are part of the build, their names are the
    // fifteen action units and the eight built-in zones (240 columns).
    if (!au_names.empty()) {
        EXPECT_EQ(au_names, (std::vector<std::string>{"AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10",
                                                      "AU12", "AU14", "AU15", "AU17", "AU23", "AU25", "AU45"}));
    }
    if (!zone_labels.empty()) {
        EXPECT_EQ(zone_labels, (std::vector<std::string>{"Happy", "Ecstatic", "Surprised", "Neutral", "Sad", "Angry",
                                                         "Shocked", "Horrified"}));
    }
    EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()).size(), columns.size());

    // Rows by frame: one frame index per analysed frame, in order.
    const auto& rows = doc["rows"];
    std::vector<std::vector<nlohmann::json>> by_frame(video.frames.size());
    uint64_t last = 0;
    for (const auto& row : rows) {
        for (const auto& c : columns) ASSERT_FALSE(row.at(c).get<std::string>().empty()) << c;
        const uint64_t frame = std::stoull(row.at("Frame Index").get<std::string>());
        ASSERT_LT(frame, by_frame.size());
        ASSERT_GE(frame, last);
        last = frame;
        EXPECT_EQ(row.at("Frame Width"), "640");
        EXPECT_EQ(row.at("Frame Height"), "480");
        by_frame[frame].push_back(row);
    }

    size_t tracked_frames = 0;
    for (size_t k = 0; k < by_frame.size(); ++k) {
        const auto& frame_rows = by_frame[k];
        const auto& faces = reported[k];
        ASSERT_GE(frame_rows.size(), std::max<size_t>(1, faces.size())) << "frame " << k;
        std::vector<nlohmann::json> tracked;
        for (const auto& row : frame_rows)
            if (row.at("Face Landmarks Valid") == "1") tracked.push_back(row);
        size_t with_landmarks = 0;
        for (const auto& f : faces) with_landmarks += f.landmarks.valid ? 1 : 0;
        ASSERT_EQ(tracked.size(), with_landmarks) << "frame " << k;
        if (faces.size() != 1 || tracked.size() != 1) continue;
        ++tracked_frames;

        // The tracked face's row holds what the facade reported for this frame.
        const auto& row = tracked.front();
        const QuorinPredictions& f = faces.front();
        EXPECT_LT(std::stoll(row.at("Detection Index").get<std::string>()), 0) << "frame " << k;
        ASSERT_EQ(f.landmarks.x.size(), 68u);
        for (size_t i = 0; i < 68; ++i) {
            ASSERT_TRUE(close_to(row.at("Face Landmarks X" + std::to_string(i)), f.landmarks.x[i])) << k << " " << i;
            ASSERT_TRUE(close_to(row.at("Face Landmarks Y" + std::to_string(i)), f.landmarks.y[i])) << k << " " << i;
        }
        if (f.detection_valid && f.detection_x >= 0 && f.detection_y >= 0) {
            EXPECT_EQ(row.at("Face Detection Valid"), "1");
            EXPECT_EQ(row.at("Face Detection X"), std::to_string(f.detection_x));
            EXPECT_EQ(row.at("Face Detection Y"), std::to_string(f.detection_y));
            EXPECT_EQ(row.at("Face Detection Width"), std::to_string(f.detection_width));
            EXPECT_EQ(row.at("Face Detection Height"), std::to_string(f.detection_height));
        }
        EXPECT_EQ(row.at("Head Orientation Valid"), f.head_angles_valid ? "1" : "0");
        if (f.head_angles_valid) {
            EXPECT_TRUE(close_to(row.at("Head Orientation Yaw"), f.head_yaw));
            EXPECT_TRUE(close_to(row.at("Head Orientation Roll"), f.head_roll));
        }
        EXPECT_EQ(row.at("Affect Valid"), f.affect_valid ? "1" : "0");
        EXPECT_EQ(row.at("Gaze Valid"), f.gaze_valid ? "1" : "0");
        EXPECT_EQ(row.at("Face ID Valid"), f.face_id.valid ? "1" : "0");
        EXPECT_EQ(row.at("Emotion Zone"), f.emotion_zones.current);
    }
    EXPECT_GE(tracked_frames, video.frames.size() - 1) << "the face is tracked through the video";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tvk
