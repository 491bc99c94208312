// Through the facade: a real face that slides out of the picture over its left edge (a video made
// from a photograph of dlib's examples). Landmarks the tracker places beyond the frame's edge are
// not seen, whatever the network's own occlusion score says of them.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "api/QuorinAPI.h"
#include "kvtest/face_videos.h"
#include "kvtest/facade.h"
#include "kvtest/video.h"

namespace tvk {
namespace {

TEST(FaceAtFrameEdge, LandmarksBeyondTheEdgeAreNotVisible) {
    const std::vector<kvtest::AnnotatedFace> faces = kvtest::distinct_faces(1);
    if (faces.empty()) GTEST_SKIP() << "no annotated faces in " << kvtest::kFacesDir << " (package libdlib19.1)";
    const cv::Mat patch = kvtest::face_patch(faces.front(), 320);
    ASSERT_FALSE(patch.empty());
    // 960 x 540 grey; the patch (the face about half of it, in its middle) starts well inside and
    // moves 8 pixels left per frame until a third of the face is beyond the left edge.
    std::vector<cv::Mat> drawn;
    for (int x = 160; x >= -130; x -= 8) {
        cv::Mat frame(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
        const cv::Rect at(x, 110, patch.cols, patch.rows);
        const cv::Rect inside = at & cv::Rect(0, 0, frame.cols, frame.rows);
        patch(cv::Rect(inside.x - at.x, inside.y - at.y, inside.width, inside.height)).copyTo(frame(inside));
        drawn.push_back(frame);
    }
    std::vector<cv::Mat> frames;
    const std::string error = kvtest::encode_and_read_back(drawn, "face_edge", frames);
    ASSERT_TRUE(error.empty()) << error;

    const kvtest::ResultsLog quiet;
    QuorinAPI api;
    api.set_min_process_time(0.0f);
    api.set_video_fps(15.0f);
    ASSERT_EQ(api.init(), 0);
    int tracked = 0, beyond = 0, beyond_visible = 0, inside_visible = 0;
    std::string first;  // the first point beyond the edge reported visible
    for (size_t k = 0; k < frames.size(); ++k) {
        for (const QuorinPredictions& p : kvtest::run_frame_and_report(api, frames[k])) {
            if (!p.landmarks.valid || p.landmarks.x.size() != 68 || p.landmarks.visibility.size() != 68) continue;
            ++tracked;
            for (size_t i = 0; i < 68; ++i) {
                const bool outside = p.landmarks.x[i] < 0.0f || p.landmarks.y[i] < 0.0f ||
                                     p.landmarks.x[i] >= static_cast<float>(frames[k].cols) ||
                                     p.landmarks.y[i] >= static_cast<float>(frames[k].rows);
                if (outside) {
                    ++beyond;
                    if (p.landmarks.visibility[i] && beyond_visible++ == 0)
                        first = "frame " + std::to_string(k) + ", point " + std::to_string(i) + " at x " +
                                std::to_string(p.landmarks.x[i]);
                } else if (p.landmarks.visibility[i]) {
                    ++inside_visible;
                }
            }
        }
    }
    EXPECT_GT(tracked, static_cast<int>(frames.size()) / 2) << "the face is followed while it slides out";
    EXPECT_GT(beyond, 0) << "the tracker placed no point beyond the edge: the video does not test the rule";
    EXPECT_GT(inside_visible, 0) << "the points inside the picture stay visible";
    EXPECT_EQ(beyond_visible, 0) << "of " << beyond << " points beyond the edge; the first: " << first;
}

}  // namespace
}  // namespace tvk
