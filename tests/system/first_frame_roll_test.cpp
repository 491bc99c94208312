// A face already rolled when it is first seen: real faces of Debian's libdlib19.1 examples (with
// their 68-point annotations) and their mirror images, turned by 30 degrees either way in the
// middle of a grey frame. The library's detector finds each one, and the tracker takes it up from
// that upright box: the track holds from the first frame on, and the first frame's points already
// lie on the turned annotation.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "components/KVFaceTrackNetAPI.h"
#include "face_video.h"
#include "kvtest/face_videos.h"
#include "kvtest/log_level.h"
#include "still_track.h"

namespace tvk {
namespace {

constexpr int kSide = 320;  // the patch: the annotated box about half of it

// Point i of a face is point kMirror[i] of its mirror image.
constexpr std::array<int, 68> kMirror = {16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                         26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                                         32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                                         51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};

struct TurnedFace {
    cv::Mat frame;
    std::vector<cv::Point2f> truth;
};

// The face's patch (mirrored when asked) in the middle of a 640 x 480 grey frame, turned by degrees
// about the frame's centre (positive: clockwise on screen, the eye line's angle grows with y down),
// with its annotation carried along.
TurnedFace turned_face(const kvtest::AnnotatedFace& face, bool mirror, double degrees) {
    TurnedFace t;
    const cv::Mat patch = kvtest::face_patch(face, kSide);
    if (patch.empty()) return t;
    // The patch is the square of twice the box's larger side about the box's centre, scaled to kSide.
    const int extent = 2 * std::max(face.box.width, face.box.height);
    const float ox = static_cast<float>(face.box.x + face.box.width / 2 - extent / 2);
    const float oy = static_cast<float>(face.box.y + face.box.height / 2 - extent / 2);
    const float scale = static_cast<float>(kSide) / static_cast<float>(extent);
    const cv::Point2f at(160.0f, 80.0f);
    std::vector<cv::Point2f> level(68);
    for (int i = 0; i < 68; ++i) {
        float x = (face.x[i] - ox + 0.5f) * scale - 0.5f, y = (face.y[i] - oy + 0.5f) * scale - 0.5f;
        if (mirror) x = static_cast<float>(kSide - 1) - x;
        level[static_cast<size_t>(mirror ? kMirror[i] : i)] = cv::Point2f(x, y) + at;
    }
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::Mat placed = canvas(cv::Rect(static_cast<int>(at.x), static_cast<int>(at.y), kSide, kSide));
    if (mirror) {
        cv::flip(patch, placed, 1);
    } else {
        patch.copyTo(placed);
    }
    // OpenCV's angle turns counter-clockwise on screen; with y down that is the rotation by -angle.
    const cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(320.0f, 240.0f), -degrees, 1.0);
    cv::warpAffine(canvas, t.frame, M, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(90, 90, 90));
    cv::transform(level, t.truth, M);
    return t;
}

TEST(FirstFrameRoll, AFaceRolledThirtyDegreesWhenFirstSeenIsTrackedFromTheFirstFrame) {
    kvtest::LogLevel quiet(KV_LOG_ERRORS);
    const std::vector<kvtest::AnnotatedFace> faces = kvtest::distinct_faces(4);
    if (faces.empty()) GTEST_SKIP() << "no annotated faces in " << kvtest::kFacesDir << " (package libdlib19.1)";
    if (kvtest::model_status("face_tracking") == "stand-in")
        GTEST_SKIP() << "the embedded landmark network is a stand-in";

    KVFaceTrackNetAPI tracker;
    tracker.set_nthreads(1);
    ASSERT_EQ(tracker.init(), 0);
    double worst_first = 0, mean_first = 0;
    int cases = 0;
    for (const kvtest::AnnotatedFace& face : faces) {
        for (const bool mirror : {false, true}) {
            for (const double degrees : {30.0, -30.0}) {
                SCOPED_TRACE(testing::Message()
                             << face.image << (mirror ? " mirrored" : "") << " turned by " << degrees);
                const TurnedFace t = turned_face(face, mirror, degrees);
                ASSERT_FALSE(t.frame.empty()) << "cannot read " << face.image;
                // The detector's box of this face: the one holding the annotation's nose tip.
                const std::vector<KVBoundingBox> boxes = detect_all_faces(t.frame);
                const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const KVBoundingBox& b) {
                    return cv::Rect(b.x, b.y, b.width, b.height).contains(t.truth[30]);
                });
                ASSERT_NE(found, boxes.end()) << "the detector does not find the face";

                tracker.reset();
                tracker.set_face_coordinates(static_cast<std::int16_t>(found->x), static_cast<std::int16_t>(found->y),
                                             static_cast<std::int16_t>(found->width),
                                             static_cast<std::int16_t>(found->height));
                std::vector<double> error;
                for (int frame = 0; frame < 3; ++frame) {
                    KVFacePoints points;
                    KVFaceOrientation orientation;
                    KVFacePosition position;
                    tracker.set_image(static_cast<std::uint16_t>(t.frame.cols),
                                      static_cast<std::uint16_t>(t.frame.rows), 3, t.frame.data);
                    tracker.get_predictions(points, orientation, position);
                    if (!points.valid || points.x_68.size() != 68) break;
                    error.push_back(normalised_error(points, t.truth));
                }
                if (std::getenv("KV_TEST_VERBOSE"))
                    std::printf("%s%s turned %+.0f: frames tracked %zu, first %.4f, third %.4f\n", face.image.c_str(),
                                mirror ? " mirrored" : "", degrees, error.size(), error.empty() ? -1.0 : error[0],
                                error.size() == 3 ? error[2] : -1.0);
                EXPECT_EQ(error.size(), 3u) << "track lost";
                if (error.size() != 3u) continue;
                worst_first = std::max(worst_first, error[0]);
                mean_first += error[0];
                ++cases;
                // The first frame already reads the face about as the frames after it do (measured: 0.024
                // to 0.055 on the first frame, 0.023 to 0.055 on the third). Read upright, the first frame
                // read up to 0.114 where the track held (mean 0.057), and 6 of these 16 lost it at once.
                EXPECT_LE(error[0], 0.07);
                EXPECT_LE(error[2], 0.07);
            }
        }
    }
    mean_first /= cases;
    EXPECT_LE(mean_first, 0.045);  // measured 0.034
    std::printf("turned_faces: %d, first_frame_mean_error: %.4f, first_frame_worst_error: %.4f\n", cases, mean_first,
                worst_first);
}

}  // namespace
}  // namespace tvk
