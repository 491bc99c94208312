// Through the facade: real faces (dlib's example photographs) at and past the picture's edge. A face
// that slides out of the picture: landmarks the tracker places beyond the frame's edge are not seen,
// whatever the network's own occlusion score says of them. Faces cut by the frame from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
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

// A face partly out of the picture from the start (a close face whose chin, brow or side is cut by
// the frame, as in a webcam close-up): the detector's box reaches past the edge, the face is found
// on the first frame all the same, and the tracker, cutting past the edge, places the points inside
// the picture about as well as on a whole face. A face cut so must not hide a whole face beside it.
namespace edge {

struct Placed {
    cv::Mat frame;
    std::vector<cv::Point2f> truth;  // the annotated points in the frame
};

// The face's patch (its annotated box about half of `side`) pasted at `at` on a grey frame.
Placed place(const kvtest::AnnotatedFace& face, int side, cv::Point at, Placed placed) {
    const cv::Mat patch = kvtest::face_patch(face, side);
    if (patch.empty()) return placed;
    const cv::Rect where(at.x, at.y, patch.cols, patch.rows);
    const cv::Rect inside = where & cv::Rect(0, 0, placed.frame.cols, placed.frame.rows);
    patch(inside - at).copyTo(placed.frame(inside));
    // The patch is the square of twice the box's larger side around its centre, scaled to `side`.
    const float extent = 2.0f * static_cast<float>(std::max(face.box.width, face.box.height));
    const cv::Point2f origin(static_cast<float>(face.box.x + face.box.width / 2) - extent / 2.0f,
                             static_cast<float>(face.box.y + face.box.height / 2) - extent / 2.0f);
    const float scale = static_cast<float>(side) / extent;
    placed.truth.clear();
    for (size_t i = 0; i < face.x.size(); ++i)
        placed.truth.emplace_back((face.x[i] + 0.5f - origin.x) * scale - 0.5f + static_cast<float>(at.x),
                                  (face.y[i] + 0.5f - origin.y) * scale - 0.5f + static_cast<float>(at.y));
    return placed;
}

// Mean distance of the points inside the frame from the annotated ones, over the outer eye corners'
// distance; -1 when the tracker placed no point inside.
double error_inside(const QuorinLandmarks& l, const std::vector<cv::Point2f>& truth, const cv::Size& frame) {
    double sum = 0;
    int n = 0;
    for (size_t i = 0; i < 68 && i < l.x.size(); ++i) {
        if (!cv::Rect(0, 0, frame.width, frame.height)
                 .contains(cv::Point(static_cast<int>(truth[i].x), static_cast<int>(truth[i].y))))
            continue;
        sum += cv::norm(cv::Point2f(l.x[i], l.y[i]) - truth[i]);
        ++n;
    }
    return n == 0 ? -1.0 : sum / n / cv::norm(truth[36] - truth[45]);
}

}  // namespace edge

TEST(FaceAtFrameEdge, AFaceCutByTheFrameIsFoundAndTracked) {
    const std::vector<kvtest::AnnotatedFace> faces = kvtest::distinct_faces(4);
    if (faces.size() < 4) GTEST_SKIP() << "no annotated faces in " << kvtest::kFacesDir << " (package libdlib19.1)";
    // A 480-pixel patch holds a face box of about 240 pixels from 120 to 360; each case pushes a
    // quarter to a third of the face past one edge of a 640 x 480 frame.
    const struct {
        const char* edge;
        cv::Point at;
    } cases[] = {
        {"bottom (chin cut)", {80, 180}}, {"top (brow cut)", {80, -150}}, {"left", {-190, 0}}, {"right", {350, 0}}};
    const kvtest::ResultsLog quiet;
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].edge);
        edge::Placed placed{cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)), {}};
        placed = edge::place(faces[c], 480, cases[c].at, placed);
        ASSERT_EQ(placed.truth.size(), 68u);
        QuorinAPI api;
        api.set_min_process_time(0.0f);
        ASSERT_EQ(api.init(), 0);
        std::vector<QuorinPredictions> seen;
        for (int k = 0; k < 3; ++k) {
            seen = kvtest::run_frame_and_report(api, placed.frame);
            ASSERT_EQ(seen.size(), 1u) << "frame " << k << ": the face is found from the first frame";
            ASSERT_TRUE(seen[0].landmarks.valid) << "frame " << k;
        }
        const double error = edge::error_inside(seen[0].landmarks, placed.truth, placed.frame.size());
        std::printf("%s, %s: error of the points inside the picture %.4f\n", cases[c].edge, faces[c].image.c_str(),
                    error);
        EXPECT_GE(error, 0.0);
        EXPECT_LT(error, 0.10);
    }
}

TEST(FaceAtFrameEdge, AFaceCutByTheFrameHidesNoOtherFace) {
    const std::vector<kvtest::AnnotatedFace> faces = kvtest::distinct_faces(2);
    if (faces.size() < 2) GTEST_SKIP() << "no annotated faces in " << kvtest::kFacesDir << " (package libdlib19.1)";
    // The larger face (the detector's first) reaches past the left edge; a smaller whole face stands
    // on the right.
    edge::Placed cut{cv::Mat(480, 800, CV_8UC3, cv::Scalar(90, 90, 90)), {}};
    cut = edge::place(faces[0], 480, {-190, 0}, cut);
    edge::Placed both = edge::place(faces[1], 320, {440, 80}, cut);
    const kvtest::ResultsLog quiet;
    QuorinAPI api;
    api.set_min_process_time(0.0f);
    ASSERT_EQ(api.init(), 0);
    const std::vector<QuorinPredictions> seen = kvtest::run_frame_and_report(api, both.frame);
    ASSERT_EQ(seen.size(), 2u) << "both faces are found on the first frame";
    for (const QuorinPredictions& p : seen) EXPECT_TRUE(p.landmarks.valid);
}

}  // namespace
}  // namespace tvk
