// Action units and image quality on a real face video, through the library's facade (product
// detector, tracker, the eleven tasks) into the results file: on every frame of the tracked face
// the two groups are valid from the first frame the inference-increment schedule runs them, and
// the file holds what the facade reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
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

TEST(ActionUnitsAndQualityVideo, GroupsValidOnTheScheduledFramesOfATrackedFace) {
    const kvtest::FaceVideo video = kvtest::make_face_video(60);
    ASSERT_TRUE(video.error.empty()) << video.error;

    const fs::path dir = kvtest::fresh_temp_dir("kv_au_quality_video");
    const std::string csv = (dir / "results.csv").string();
    std::vector<std::vector<QuorinPredictions>> reported;
    {
        const kvtest::ResultsLog quiet;
        QuorinAPI api;
        ASSERT_EQ(kvtest::init_for_results(api, dir, 1), 0);
        api.set_video_fps(15.0f);
        api.set_output_path(csv);
        KVCSVConfig config;
        config.frame_info = config.face_landmarks = config.action_units = config.imho = config.face_image_quality =
            true;
        ASSERT_EQ(api.start_write(config), 0);
        for (const cv::Mat& f : video.frames) reported.push_back(kvtest::run_frame_and_report(api, f));
        api.stop_write();
    }

    const testing_csv::Table table = testing_csv::read_table(csv);
    const size_t c_frame = table.column("Frame Index");
    const size_t c_points = table.column("Face Landmarks Valid");
    const size_t c_au = table.column("Action Units Valid");
    const size_t c_au01 = table.column("Action Units AU01");
    const size_t c_au45 = table.column("Action Units AU45");
    const size_t c_quality = table.column("Face Image Quality Valid");
    const size_t c_imho = table.column("ImHO Valid");

    int first = -1;  // the frame on which the face was first tracked
    int tracked = 0, au_rows = 0, quality_rows = 0, imho_rows = 0;
    bool au_ran = false, quality_ran = false;
    for (const auto& row : table.rows) {
        const int frame = std::stoi(row[c_frame]);
        if (row[c_points] != "1") continue;
        ++tracked;
        if (first < 0) {
            first = frame;
            continue;  // a face's first frame runs only the tracker
        }
        // Action units run on even frames, image quality when the frame number mod 5 is 0; the
        // frames between carry the last result forward.
        au_ran = au_ran || frame % 2 == 0;
        quality_ran = quality_ran || frame % 5 == 0;
        if (au_ran) {
            EXPECT_EQ(row[c_au], "1") << "frame " << frame;
            for (size_t c = c_au01; c <= c_au45; ++c) {
                const float v = std::stof(row[c]);
                EXPECT_GE(v, 0.0f) << "frame " << frame;
                EXPECT_LE(v, 5.0f) << "frame " << frame;
            }
        }
        if (quality_ran) {
            EXPECT_EQ(row[c_quality], "1") << "frame " << frame;
        }
        // The facade reported the same groups for this frame.
        ASSERT_LT(static_cast<size_t>(frame), reported.size());
        ASSERT_EQ(reported[frame].size(), 1u) << "frame " << frame;
        const QuorinPredictions& f = reported[frame].front();
        EXPECT_EQ(row[c_au], f.action_units.valid ? "1" : "0") << "frame " << frame;
        EXPECT_EQ(row[c_quality], f.image_quality_valid ? "1" : "0") << "frame " << frame;
        if (f.action_units.valid) {
            ASSERT_EQ(f.action_units.values.size(), 15u);
            EXPECT_NEAR(std::stof(row[c_au01]), f.action_units.values.front(), 1e-4) << "frame " << frame;
            EXPECT_NEAR(std::stof(row[c_au45]), f.action_units.values.back(), 1e-4) << "frame " << frame;
        }
        au_rows += row[c_au] == "1";
        quality_rows += row[c_quality] == "1";
        imho_rows += row[c_imho] == "1";
    }
    // The face is found on the first frame and followed through the video.
    EXPECT_EQ(first, 0);
    EXPECT_GE(tracked, 55);
    EXPECT_GE(au_rows, tracked - 2);
    EXPECT_GE(quality_rows, tracked - 5);
    EXPECT_GE(imho_rows, 1);
    std::cout << "tracked " << tracked << " frames; action units valid on " << au_rows << ", image quality on "
              << quality_rows << ", ImHO on " << imho_rows << "\n";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tvk
