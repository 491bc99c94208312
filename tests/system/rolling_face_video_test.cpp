// The shipped tracker on a head that rolls: a video made from a real face photograph (Debian's
// libdlib19.1 examples, with its 68-point annotation), the face turning in the picture from -40 to
// +40 degrees, encoded with FFmpeg and read back. The tracker follows it on every frame from one
// starting box; its points stay on the annotation turned with the face, and the head roll it reads
// follows the turn.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "components/KVFaceTrackNetAPI.h"
#include "face_video.h"
#include "still_track.h"
#include "kvtest/annotations.h"
#include "kvtest/log_level.h"

namespace tvk {
namespace {

struct RollingVideo {
    std::vector<cv::Mat> frames;
    std::vector<double> rotation;                 // degrees: points turn by (x cos a - y sin a, x sin a + y cos a)
    std::vector<std::vector<cv::Point2f>> truth;  // the annotation, turned with the face
    std::string error;
};

// The left face of 2008_002506.jpg (the patch of face_video.h: the photograph's square from 80, 20,
// 180 pixels, enlarged twice) in the middle of a 640 x 480 grey frame, turned about its centre. The
// face is tilted in the photograph (the line through the ends of its jaw outline, annotated points 0
// and 16, as face_video.h levels it): each frame levels it first, so that the rotation is the face's
// own roll.
RollingVideo make_rolling_video(int n_frames, double from, double to) {
    RollingVideo v;
    const cv::Mat patch = kvtest::left_face_patch(v.error);
    if (patch.empty()) return v;
    const auto face = kvtest::annotated_face_at("2008_002506.jpg", 125, 65);
    if (!face) {
        v.error = "no annotation of the left face of 2008_002506.jpg";
        return v;
    }
    const cv::Size size(640, 480);
    const cv::Point2f centre(320.0f, 240.0f);
    cv::Mat canvas(size, CV_8UC3, cv::Scalar(90, 90, 90));
    patch.copyTo(canvas(cv::Rect(140, 60, 360, 360)));
    std::vector<cv::Point2f> level;  // the annotation on the canvas (cv::resize maps pixel centres)
    for (size_t i = 0; i < 68; ++i)
        level.emplace_back((face->x[i] - 80.0f + 0.5f) * 2.0f - 0.5f + 140.0f,
                           (face->y[i] - 20.0f + 0.5f) * 2.0f - 0.5f + 60.0f);
    const double tilt = std::atan2(level[16].y - level[0].y, level[16].x - level[0].x) * 180.0 / CV_PI;
    std::vector<cv::Mat> frames;
    for (int k = 0; k < n_frames; ++k) {
        const double a = from + (to - from) * k / (n_frames - 1);
        // OpenCV's angle turns counter-clockwise on screen; with y down that is the rotation by -angle.
        const cv::Mat M = cv::getRotationMatrix2D(centre, -(a - tilt), 1.0);
        cv::Mat frame;
        cv::warpAffine(canvas, frame, M, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(90, 90, 90));
        frames.push_back(frame);
        std::vector<cv::Point2f> turned;
        cv::transform(level, turned, M);
        v.truth.push_back(turned);
        v.rotation.push_back(a);
    }
    if (v.error.empty()) v.error = kvtest::encode_and_read_back(frames, "rolling_face_video", v.frames);
    return v;
}

TEST(RollingFaceVideo, PointsAndHeadRollFollowAHeadRollingFortyDegreesEitherWay) {
    kvtest::LogLevel quiet(KV_LOG_ERRORS);
    const RollingVideo video = make_rolling_video(41, -40.0, 40.0);
    ASSERT_TRUE(video.error.empty()) << video.error;
    if (kvtest::model_status("face_tracking") == "stand-in")
        GTEST_SKIP() << "the embedded landmark network is a stand-in";

    KVFaceTrackNetAPI tracker;
    tracker.set_nthreads(1);
    tracker.set_level_roll(3.0f);
    ASSERT_EQ(tracker.init(), 0);
    // The starting box: the annotation's upright box on the first frame, as a detector gives it.
    const cv::Rect start = cv::boundingRect(video.truth.front());
    tracker.set_face_coordinates(
        static_cast<std::int16_t>(start.x), static_cast<std::int16_t>(start.y - start.height / 5),
        static_cast<std::int16_t>(start.width), static_cast<std::int16_t>(start.height * 6 / 5));
    std::vector<double> error, roll;
    for (size_t k = 0; k < video.frames.size(); ++k) {
        const cv::Mat& frame = video.frames[k];
        KVFacePoints points;
        KVFaceOrientation orientation;
        track_frame(tracker, frame, points, orientation);
        if (std::getenv("KV_TEST_VERBOSE") && points.x_68.size() == 68)
            std::printf("frame %zu turned %.0f: error %.4f roll %.1f valid %d\n", k, video.rotation[k],
                        normalised_error(points, video.truth[k]), orientation.roll, points.valid);
        ASSERT_TRUE(points.valid && points.x_68.size() == 68 && orientation.valid)
            << "track lost at frame " << k << " (turned " << video.rotation[k] << " degrees)";
        error.push_back(normalised_error(points, video.truth[k]));
        roll.push_back(orientation.roll);
    }
    // The level frame's roll reading is the zero of the others.
    const size_t level = video.frames.size() / 2;
    double worst_error = 0, mean_error = 0, worst_roll = 0;
    size_t rolled = 0;
    for (size_t k = 1; k < video.frames.size(); ++k) {  // the first frame starts from a box
        // Points turned by +a read as roll -a.
        worst_roll = std::max(worst_roll, std::abs((roll[k] - roll[level]) + video.rotation[k]));
        if (std::abs(video.rotation[k]) < 20.0) continue;
        worst_error = std::max(worst_error, error[k]);
        mean_error += error[k];
        ++rolled;
    }
    mean_error /= static_cast<double>(rolled);
    std::printf(
        "rolled_frames: %zu, mean_error: %.4f, worst_error: %.4f, level_error: %.4f, worst_roll_miss: %.1f deg\n",
        rolled, mean_error, worst_error, error[level], worst_roll);
    // After the first frame the tracker cuts the face along the eye line of its previous points:
    // the rolled frames read about 0.039 at worst 0.046, as the level one (0.039), and the roll within
    // a degree of the turn. Cut upright they read 0.112, at worst 0.250, the roll up to 18 degrees off.
    EXPECT_LE(mean_error, 0.045);
    EXPECT_LE(worst_error, 0.055);
    EXPECT_LE(worst_roll, 2.0);
}

}  // namespace
}  // namespace tvk
