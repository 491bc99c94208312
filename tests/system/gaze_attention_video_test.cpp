// Through the shipped library: a real face looks at the camera, then nods up past the gaze's head
// limits and back. In the results file the gaze and attention groups are valid while the face is
// frontal, and once the head is turned past the limits (15 degrees of pitch, 35 of yaw, as the
// library itself measured it on the frame the gaze read) the gaze is the head's own direction.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kvtest/facade.h"
#include "kvtest/files.h"
#include "../../library/output/tests/csv_reader.h"
#include "api/QuorinAPI.h"
#include "head_pitch_video.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

TEST(GazeAttentionVideo, ValidWhileFrontalAndTheHeadDirectionPastTheLimits) {
    // Turned up by 38 degrees the head measures 15 to 19 degrees of pitch (the landmarks of a turned
    // face follow its outline, so measured angles come out smaller); much further and the tracker
    // gives the face up.
    const kvtest::NoddingVideo video =
        kvtest::make_nodding_video(std::string(KV_BINARY_DIR) + "/models/pose_shape_model.txt", 38.0);
    ASSERT_TRUE(video.error.empty()) << video.error;

    const fs::path dir = kvtest::fresh_temp_dir("kv_gaze_video");
    const std::string path = (dir / "nod.csv").string();
    {
        const kvtest::ResultsLog quiet;
        QuorinAPI api;
        ASSERT_EQ(kvtest::init_for_results(api, dir), 0);
        api.reset();
        api.set_video_fps(15.0f);
        // Every analysis on every frame, so that each row's gaze read the row before it.
        api.set_inference_increment_enabled(false);
        api.set_output_path(path);
        KVCSVConfig c;
        c.frame_info = c.face_landmarks = c.head_orientation = c.gaze = c.action_units = c.attention = true;
        ASSERT_EQ(api.start_write(c), 0);
        for (const cv::Mat& image : video.frames) kvtest::run_frame(api, image);
        api.stop_write();
    }
    const testing_csv::Table table = testing_csv::read_table(path);
    fs::remove_all(dir);
    ASSERT_FALSE(table.rows.empty());

    // One tracked row per frame (frames without a face have none, or an untracked one).
    std::vector<int> row_of(video.frames.size(), -1);
    for (size_t r = 0; r < table.rows.size(); ++r) {
        if (table.at(r, "Face Landmarks Valid") != "1") continue;
        const size_t frame = std::stoul(table.at(r, "Frame Index"));
        ASSERT_LT(frame, row_of.size());
        ASSERT_EQ(row_of[frame], -1) << "two tracked faces on frame " << frame;
        row_of[frame] = static_cast<int>(r);
    }
    auto number = [&](int row, const char* column) { return std::stod(table.at(static_cast<size_t>(row), column)); };

    std::ostringstream log;  // the whole run, shown when a check fails
    int frontal = 0, frontal_valid = 0, past_limits = 0, past_limits_fallback = 0, still_untracked = 0;
    int turned_up = 0, turned_up_read_up = 0;
    for (size_t k = 1; k < row_of.size(); ++k) {
        const int row = row_of[k], before = row_of[k - 1];
        if (row < 0) {
            // The face may be given up while turned far, never while it looks at the camera.
            if (k >= 2 && video.pitch[k] == 0.0) ++still_untracked;
            continue;
        }
        if (before < 0 || table.at(static_cast<size_t>(before), "Head Orientation Valid") != "1") continue;
        const double yaw = number(before, "Head Orientation Yaw"), pitch = number(before, "Head Orientation Pitch");
        const bool gaze = table.at(static_cast<size_t>(row), "Gaze Valid") == "1";
        const bool attention = table.at(static_cast<size_t>(row), "Attention Valid") == "1";
        const bool fallback = table.at(static_cast<size_t>(row), "Gaze Head Pose Fallback") == "1";
        log << "frame " << k << " turned " << video.pitch[k - 1] << ": head yaw " << yaw << " pitch " << pitch
            << " | gaze " << gaze << " fallback " << fallback << " yaw "
            << table.at(static_cast<size_t>(row), "Gaze Angle Yaw") << " pitch "
            << table.at(static_cast<size_t>(row), "Gaze Angle Pitch") << " | attention " << attention << " "
            << table.at(static_cast<size_t>(row), "Attention Looked Object") << "\n";
        // Frontal: the photograph as it is, on the frame the gaze read.
        if (video.pitch[k - 1] == 0.0 && (k < 2 || row_of[k - 2] >= 0)) {
            ++frontal;
            if (gaze && attention) ++frontal_valid;
        }
        // Turned well up: a negative head pitch (positive is a face turned down).
        if (video.pitch[k - 1] >= 20.0) {
            ++turned_up;
            if (pitch < -5.0) ++turned_up_read_up;
        }
        // Past the limits as the library measured the head.
        if (std::abs(pitch) > 15.0 || std::abs(yaw) > 35.0) {
            ++past_limits;
            if (gaze && fallback) {
                ++past_limits_fallback;
                // The head's own direction: the gaze yaw is the negated head yaw and the gaze pitch the
                // head pitch (both negative for a face turned up, which looks up).
                EXPECT_NEAR(number(row, "Gaze Angle Yaw"), -yaw, 1e-3 * std::abs(yaw) + 1e-4) << "frame " << k;
                EXPECT_NEAR(number(row, "Gaze Angle Pitch"), pitch, 1e-3 * std::abs(pitch) + 1e-4) << "frame " << k;
            }
        }
    }
    SCOPED_TRACE(log.str());
    EXPECT_EQ(still_untracked, 0) << "the face is tracked while it looks at the camera";
    if (!KV_SHIPPED_CONVERTED_MODELS) {
        GTEST_SKIP() << "the shipped library carries the stand-in landmark network, whose landmarks and head angles "
                        "mean nothing: frontal and turned frames cannot be told apart";
    }
    EXPECT_GE(frontal, 30);
    EXPECT_GE(turned_up, 5);
    EXPECT_EQ(turned_up_read_up, turned_up) << "a face turned up reads a negative head pitch";
    EXPECT_EQ(frontal_valid, frontal) << "gaze and attention are valid on every frontal frame";
    EXPECT_GE(past_limits, 3) << "the nod takes the head past the gaze's limits as the library measures it";
    EXPECT_EQ(past_limits_fallback, past_limits) << "past the limits the gaze is the head's direction";
}

}  // namespace
}  // namespace tvk
