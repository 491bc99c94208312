// Through the shipped library: a face with open eyes looks at the camera for a while, then a face
// with closed eyes takes its place, then the open eyes return. The action-unit task takes each
// unit's resting level (a low percentile of the face's own history) off before publishing it, so
// the closed eyes must still read above the gaze's closed-eye level (AU45 4.5) after the open
// stretch has set that level; the gaze then gives the head's direction with both eyes occluded.
//
// The photographs are two human-annotated faces of the evaluation set (../shared/eval, measuring
// only; the test skips without it): one with closed eyes and a frontal one with open eyes, moved
// onto the first by a similarity on their outer eye corners and nose tips so that the tracker
// follows one face through the cuts. Encoded with FFmpeg, read back with OpenCV.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../library/output/tests/csv_reader.h"
#include "api/QuorinAPI.h"
#include "kvtest/facade.h"
#include "kvtest/files.h"
#include "kvtest/video.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

fs::path evaluation_faces() {
    const char* env = std::getenv("KV_EVAL_DIR");
    return env != nullptr ? fs::path(env) / "helen-test"
                          : fs::path(KV_SOURCE_DIR) / ".." / "shared" / "eval" / "helen-test";
}

// The 68 points of a NAME.pts file ("x y" lines between the braces).
bool read_pts(const fs::path& file, std::vector<cv::Point2f>& points) {
    std::ifstream in(file);
    std::string line;
    points.clear();
    while (std::getline(in, line)) {
        std::istringstream s(line);
        float x = 0, y = 0;
        if (s >> x >> y) points.emplace_back(x, y);
    }
    return points.size() == 68;
}

// The closed-eye face (eyelids shut, the annotated lids touch) and the open-eye face put in its place.
const char* const kClosed = "3026829129_1";
const char* const kOpen = "2983659920_1";
constexpr int kOpenFrames = 40, kClosedFrames = 20, kOpenAgainFrames = 15;

}  // namespace

TEST(ClosedEyesVideo, ClosedEyesAfterOpenOnesReadAsClosedAndTheGazeFallsBackToTheHead) {
    if (!KV_SHIPPED_CONVERTED_MODELS) GTEST_SKIP() << "the library was built without its converted networks";
    const fs::path dir = evaluation_faces();
    std::vector<cv::Point2f> closed_points, open_points;
    const cv::Mat closed = cv::imread((dir / (std::string(kClosed) + ".jpg")).string(), cv::IMREAD_COLOR);
    const cv::Mat open = cv::imread((dir / (std::string(kOpen) + ".jpg")).string(), cv::IMREAD_COLOR);
    if (closed.empty() || open.empty() || !read_pts(dir / (std::string(kClosed) + ".pts"), closed_points) ||
        !read_pts(dir / (std::string(kOpen) + ".pts"), open_points))
        GTEST_SKIP() << "no annotated evaluation faces at " << dir
                     << " (set KV_EVAL_DIR to the folder holding helen-test)";

    // The open face moved onto the closed one: outer eye corners and nose tip.
    const std::vector<cv::Point2f> from = {open_points[36], open_points[45], open_points[30]};
    const std::vector<cv::Point2f> to = {closed_points[36], closed_points[45], closed_points[30]};
    const cv::Mat m = cv::estimateAffinePartial2D(from, to);
    ASSERT_FALSE(m.empty());
    cv::Mat moved;
    cv::warpAffine(open, moved, m, closed.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);

    std::vector<cv::Mat> frames;
    for (int k = 0; k < kOpenFrames; ++k) frames.push_back(moved);
    for (int k = 0; k < kClosedFrames; ++k) frames.push_back(closed);
    for (int k = 0; k < kOpenAgainFrames; ++k) frames.push_back(moved);
    std::vector<cv::Mat> video;
    const std::string error = kvtest::encode_and_read_back(frames, "closed_eyes_video", video);
    ASSERT_TRUE(error.empty()) << error;

    const fs::path work = kvtest::fresh_temp_dir("kv_closed_eyes");
    const std::string path = (work / "eyes.csv").string();
    {
        QuorinAPI api;
        ASSERT_EQ(kvtest::init_for_results(api, work, 1), 0);
        api.reset();
        api.set_video_fps(15.0f);
        api.set_inference_increment_enabled(false);  // every analysis on every frame
        api.set_output_path(path);
        KVCSVConfig c;
        c.frame_info = c.face_landmarks = c.gaze = c.action_units = true;
        ASSERT_EQ(api.start_write(c), 0);
        for (const cv::Mat& image : video) kvtest::run_frame(api, image);
        api.stop_write();
    }
    const testing_csv::Table table = testing_csv::read_table(path);
    fs::remove_all(work);

    std::vector<int> row_of(video.size(), -1);
    for (size_t r = 0; r < table.rows.size(); ++r) {
        if (table.at(r, "Face Landmarks Valid") != "1" || table.at(r, "Action Units Valid") != "1") continue;
        const size_t frame = std::stoul(table.at(r, "Frame Index"));
        ASSERT_LT(frame, row_of.size());
        row_of[frame] = static_cast<int>(r);
    }
    auto text = [&](int row, const char* column) { return table.at(static_cast<size_t>(row), column); };
    auto number = [&](int row, const char* column) { return std::stod(text(row, column)); };

    std::ostringstream log;  // the whole run, shown when a check fails
    int open_rows = 0, open_low = 0, open_gaze = 0, closed_rows = 0, closed_read = 0, closed_fallback = 0;
    double open_highest = 0, closed_lowest = 5;
    // Frames a few frames after each cut: the tracker settles on the new picture within them.
    constexpr int kSettle = 3;
    for (size_t k = 0; k < video.size(); ++k) {
        const int row = row_of[k];
        if (row < 0) {
            log << "frame " << k << ": no tracked face with action units\n";
            continue;
        }
        const double au45 = number(row, "Action Units AU45");
        const bool gaze = text(row, "Gaze Valid") == "1";
        const bool fallback = text(row, "Gaze Head Pose Fallback") == "1";
        const bool occluded = text(row, "Gaze Left Eye Occluded") == "1" && text(row, "Gaze Right Eye Occluded") == "1";
        log << "frame " << k << ": AU45 " << au45 << " gaze " << gaze << " fallback " << fallback << " occluded "
            << occluded << "\n";
        const int t = static_cast<int>(k);
        const bool closed_frame = t >= kOpenFrames + kSettle && t < kOpenFrames + kClosedFrames;
        const bool open_frame = (t >= 10 && t < kOpenFrames) || t >= kOpenFrames + kClosedFrames + kSettle;
        if (closed_frame) {
            ++closed_rows;
            if (au45 >= 4.5) ++closed_read;
            closed_lowest = std::min(closed_lowest, au45);
            if (gaze && fallback && occluded) ++closed_fallback;
        } else if (open_frame) {
            ++open_rows;
            if (au45 <= 2.0) ++open_low;
            open_highest = std::max(open_highest, au45);
            if (gaze && !fallback) ++open_gaze;
        }
    }
    std::printf("closed_eyes_au45_lowest: %.2f\nopen_eyes_au45_highest: %.2f\n", closed_lowest, open_highest);
    if (std::getenv("KV_TEST_VERBOSE") != nullptr) std::printf("%s", log.str().c_str());
    SCOPED_TRACE(log.str());
    EXPECT_EQ(open_rows, kOpenFrames - 10 + kOpenAgainFrames - kSettle) << "the face is tracked on every open frame";
    EXPECT_EQ(closed_rows, kClosedFrames - kSettle) << "the face is tracked on every closed frame";
    EXPECT_EQ(closed_read, closed_rows) << "closed eyes read at least the closed-eye level 4.5 after the resting level";
    EXPECT_EQ(closed_fallback, closed_rows) << "with closed eyes the gaze is the head's direction, both eyes occluded";
    EXPECT_EQ(open_low, open_rows) << "open eyes read well below the closed-eye level";
    EXPECT_EQ(open_gaze, open_rows) << "open eyes are read by the gaze network";
}

}  // namespace tvk
