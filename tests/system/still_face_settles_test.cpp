// A face that does not move must give the same points frame after frame. Each frame's crop is placed
// from the previous frame's points, so a still picture is a loop that has to settle: if a crop placed
// a pixel or a fraction of a degree away reads points that place the next crop back, the points can
// swing between two or three places for as long as the face stays (seen on the example group
// photograph: the nose tip swinging by 0.8 pixels, the head's yaw by 0.4 degrees, every third frame).
// Real faces of Debian's libdlib19.1 examples, scaled into a 1280 x 720 grey frame as a still video
// shows them; every face the library's detector finds is followed for two seconds of frames.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "components/KVFaceTrackNetAPI.h"
#include "face_video.h"
#include "kvtest/log_level.h"
#include "kvtest/photos.h"
#include "still_track.h"

namespace tvk {
namespace {

// The photograph scaled to 720 rows in the middle of a grey 1280 x 720 frame; empty when missing.
cv::Mat still_frame(const std::string& path) {
    const cv::Mat photo = cv::imread(path);
    if (photo.empty()) return {};
    cv::Mat scaled;
    const int width = static_cast<int>(std::lround(photo.cols * 720.0 / photo.rows));
    cv::resize(photo, scaled, cv::Size(width, 720), 0, 0, cv::INTER_AREA);
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    const int left = std::max(0, (1280 - width) / 2);
    const int shown = std::min(width, 1280);
    scaled(cv::Rect(0, 0, shown, 720)).copyTo(frame(cv::Rect(left, 0, shown, 720)));
    return frame;
}

TEST(StillFace, PointsSettleOnAStillPicture) {
    kvtest::LogLevel quiet(KV_LOG_ERRORS);
    if (kvtest::model_status("face_tracking") == "stand-in")
        GTEST_SKIP() << "the embedded landmark network is a stand-in";
    constexpr int kFrames = 30, kSettle = 10;
    int faces = 0;
    for (const char* name : {"2008_002506.jpg", "2008_001322.jpg", "2008_007676.jpg", "Tom_Cruise_avp_2014_4.jpg"}) {
        const cv::Mat frame = still_frame(kvtest::face_photo(name));
        if (frame.empty()) GTEST_SKIP() << "missing " << kvtest::face_photo(name) << " (package libdlib19.1)";
        for (const KVBoundingBox& box : detect_all_faces(frame)) {
            SCOPED_TRACE(testing::Message() << name << " face at (" << box.x << ", " << box.y << ")");
            KVFaceTrackNetAPI tracker;
            tracker.set_nthreads(1);
            ASSERT_EQ(tracker.init(), 0);
            tracker.set_face_coordinates(static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y),
                                         static_cast<std::int16_t>(box.width), static_cast<std::int16_t>(box.height));
            std::vector<float> last_x, last_y;
            double largest = 0;
            int tracked = 0;
            for (int k = 0; k < kFrames; ++k) {
                KVFacePoints points;
                KVFaceOrientation orientation;
                track_frame(tracker, frame, points, orientation);
                if (!points.valid || points.x_68.size() != 68) continue;
                ++tracked;
                if (k > kSettle && last_x.size() == 68)
                    for (size_t i = 0; i < 68; ++i)
                        largest = std::max(largest, std::hypot(static_cast<double>(points.x_68[i] - last_x[i]),
                                                               static_cast<double>(points.y_68[i] - last_y[i])));
                last_x = points.x_68;
                last_y = points.y_68;
            }
            if (tracked == 0) continue;  // a detector box the tracker does not take up
            ++faces;
            EXPECT_EQ(tracked, kFrames) << "a face that does not move was lost";
            std::printf("%s face at (%d, %d): largest point step after frame %d: %.3f px\n", name, box.x, box.y,
                        kSettle, largest);
            EXPECT_LT(largest, 0.05) << "the points of a still face keep moving";
        }
    }
    EXPECT_GE(faces, 6) << "fewer faces followed than the photographs hold";
}

}  // namespace
}  // namespace tvk
