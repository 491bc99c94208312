// Affect, emotion zones, confusion and interaction engagement on a real face video, through the
// library's facade into the results file: each group becomes valid once its history has filled and
// stays within its range.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "kvtest/facade.h"
#include "kvtest/files.h"
#include "kvtest/log_level.h"
#include "../../components/tests/face_video.h"
#include "../../output/tests/csv_reader.h"
#include "api/QuorinAPI.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

TEST(AffectVideo, GroupsBecomeValidOnceTheirHistoriesFill) {
    const int n_frames = 110;
    const kvtest::FaceVideo video = kvtest::make_face_video(n_frames);
    ASSERT_TRUE(video.error.empty()) << video.error;

    const fs::path dir = kvtest::fresh_temp_dir("kv_affect_video");
    const std::string csv = (dir / "results.csv").string();
    {
        const kvtest::ResultsLog quiet;
        QuorinAPI api;
        ASSERT_EQ(kvtest::init_for_results(api, dir, 1), 0);
        api.set_video_fps(15.0f);
        api.set_output_path(csv);
        KVCSVConfig config;
        config.frame_info = config.face_landmarks = config.action_units = config.affect = config.emotion_zone =
            config.confusion = config.interaction_engagement = true;
        ASSERT_EQ(api.start_write(config), 0);
        for (const cv::Mat& f : video.frames) kvtest::run_frame(api, f);
        api.stop_write();
    }

    const testing_csv::Table table = testing_csv::read_table(csv);
    const size_t c_frame = table.column("Frame Index");
    const size_t c_points = table.column("Face Landmarks Valid");
    const size_t c_au = table.column("Action Units Valid");
    const size_t c_affect = table.column("Affect Valid");
    const size_t c_valence = table.column("Affect Valence");
    const size_t c_arousal = table.column("Affect Arousal");
    const size_t c_zone_valid = table.column("Emotion Zone Valid");
    const size_t c_zone = table.column("Emotion Zone");
    const size_t c_happy = table.column("Emotion Zone Happy Probability");
    const size_t c_confusion = table.column("Confusion Valid");
    const size_t c_confusion_score = table.column("Confusion Score");
    const size_t c_engagement = table.column("Interaction Engagement Valid");
    const size_t c_engagement_score = table.column("Interaction Engagement Score");
    const std::set<std::string> labels{"Happy", "Ecstatic", "Surprised", "Neutral",
                                       "Sad",   "Angry",    "Shocked",   "Horrified"};

    int tracked = 0, au_frames = 0, affect_rows = 0, zone_rows = 0, confusion_rows = 0, engagement_rows = 0;
    int first_affect_after_au = -1;
    for (const auto& row : table.rows) {
        const int frame = std::stoi(row[c_frame]);
        if (row[c_points] != "1") continue;
        ++tracked;
        // The affect history gains a row on every frame with action units (the network itself runs
        // on odd frames only).
        if (row[c_au] == "1") ++au_frames;
        if (row[c_affect] == "1") {
            if (first_affect_after_au < 0) first_affect_after_au = au_frames;
            ++affect_rows;
            for (size_t c : {c_valence, c_arousal}) {
                EXPECT_GE(std::stof(row[c]), -1.0f) << "frame " << frame;
                EXPECT_LE(std::stof(row[c]), 1.0f) << "frame " << frame;
            }
        }
        if (row[c_zone_valid] == "1") {
            ++zone_rows;
            EXPECT_EQ(labels.count(row[c_zone]), 1u) << row[c_zone];
            EXPECT_GE(std::stof(row[c_happy]), 0.0f);
            EXPECT_LE(std::stof(row[c_happy]), 1.0f);
        }
        if (row[c_confusion] == "1") {
            ++confusion_rows;
            EXPECT_GE(std::stof(row[c_confusion_score]), 0.0f);
        }
        if (row[c_engagement] == "1") {
            ++engagement_rows;
            EXPECT_GE(std::stof(row[c_engagement_score]), 0.0f);
            EXPECT_LE(std::stof(row[c_engagement_score]), 1.0f);
        }
    }
    std::cout << "tracked " << tracked << " frames; affect valid on " << affect_rows << ", emotion zone on "
              << zone_rows << ", confusion on " << confusion_rows << ", engagement on " << engagement_rows << "\n";
    EXPECT_GE(tracked, n_frames - 10);
    // Affect needs 30 rows of history; the zones follow every valid affect; confusion needs 30
    // frames with valid affect; engagement needs only landmarks.
    EXPECT_GE(first_affect_after_au, 30);
    EXPECT_LE(first_affect_after_au, 32);
    EXPECT_GE(affect_rows, 20);
    EXPECT_GE(zone_rows, affect_rows / 2);
    // The photographed face is turned (yaw about -34, pitch 15 to 17 degrees), right at the
    // confusion limits (35 and 15), so only the frames that dip under them are scored.
    EXPECT_GE(confusion_rows, 1);
    EXPECT_GE(engagement_rows, tracked - 2);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tvk
