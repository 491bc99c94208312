#pragma once
// A test video of a real face whose head nods: a photograph from Debian's libdlib19.1 examples
// (a frontal face with open eyes and its 68 annotated landmarks), looking at the camera for a while,
// then turned up and back by moving the image with the landmarks: every landmark gets a depth from
// the library's 3-D face shape model (the pose_shape_model table the build writes), the landmarks
// are turned about a horizontal axis (orthographic), and the picture follows them by a piecewise
// affine warp over their triangulation (with forehead and border points to carry the rest).
// Encoded with FFmpeg, read back with OpenCV, like a recorded video.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kvtest/annotations.h"
#include "kvtest/photos.h"
#include "kvtest/video.h"

namespace kvtest {

struct NoddingVideo {
    std::vector<cv::Mat> frames;  // BGR, as read back from the encoded file
    std::vector<double> pitch;    // degrees the head was turned up on each frame
    std::string error;            // why no video could be made
};

namespace nodding_detail {

// Depth of each of the 68 landmarks from the shape model's mean shape (66 points: the 68 without
// the inner mouth corners 60 and 64, which take their neighbours' depth), in model units, with the
// model's width between points 0 and 16.
inline std::vector<double> model_depths(const std::string& table, double& width) {
    std::ifstream in(table);
    std::string line;
    if (!std::getline(in, line)) return {};
    std::istringstream values(line);
    std::vector<double> v;
    for (double d; values >> d;) v.push_back(d);
    if (v.size() != 198) return {};
    std::vector<double> z(68);
    for (int i = 0, k = 0; i < 68; ++i) {
        if (i == 60 || i == 64) continue;
        z[static_cast<size_t>(i)] = v[static_cast<size_t>(132 + k)];
        ++k;
    }
    z[60] = z[61];
    z[64] = z[63];
    width = std::abs(v[16] - v[0]);
    return z;
}

// Moves the picture so that the points `from` land on `to`, triangle by triangle.
inline cv::Mat warp(const cv::Mat& src, const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to) {
    cv::Subdiv2D subdiv(cv::Rect(-2, -2, src.cols + 4, src.rows + 4));
    for (const auto& p : from) subdiv.insert(p);
    std::vector<cv::Vec6f> triangles;
    subdiv.getTriangleList(triangles);
    auto index_of = [&](cv::Point2f p) {
        for (size_t i = 0; i < from.size(); ++i)
            if (cv::norm(from[i] - p) < 0.5) return static_cast<int>(i);
        return -1;
    };
    cv::Mat out = src.clone();
    const cv::Rect frame(0, 0, src.cols, src.rows);
    for (const auto& t : triangles) {
        const int a = index_of({t[0], t[1]}), b = index_of({t[2], t[3]}), c = index_of({t[4], t[5]});
        if (a < 0 || b < 0 || c < 0) continue;
        const cv::Point2f s[3] = {from[static_cast<size_t>(a)], from[static_cast<size_t>(b)],
                                  from[static_cast<size_t>(c)]};
        const cv::Point2f d[3] = {to[static_cast<size_t>(a)], to[static_cast<size_t>(b)], to[static_cast<size_t>(c)]};
        const cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(d, d + 3)) & frame;
        if (box.empty()) continue;
        cv::Point2f local[3];
        for (int i = 0; i < 3; ++i) local[i] = d[i] - cv::Point2f(static_cast<float>(box.x), static_cast<float>(box.y));
        const cv::Mat m = cv::getAffineTransform(local, s);  // destination -> source
        cv::Mat piece;
        cv::warpAffine(src, piece, m, box.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
        cv::Mat mask(box.size(), CV_8U, cv::Scalar(0));
        std::vector<cv::Point> poly;
        for (const auto& p : local) poly.emplace_back(cvRound(p.x), cvRound(p.y));
        cv::fillConvexPoly(mask, poly, cv::Scalar(255), cv::LINE_8);
        piece.copyTo(out(box), mask);
    }
    return out;
}

}  // namespace nodding_detail

// Frames of 640 x 480 at 15 fps: `still` frames looking at the camera, then the head turns to
// `peak` degrees (positive up) over `ramp` frames, holds there for `hold` frames, turns back over
// `ramp` frames and looks at the camera again for `still` frames.
inline NoddingVideo make_nodding_video(const std::string& shape_model_table, double peak = 34.0, int still = 20,
                                       int ramp = 8, int hold = 12) {
    const int n_frames = 2 * still + 2 * ramp + hold;
    using namespace nodding_detail;
    NoddingVideo v;
    const std::string photo = face_photo("2008_001322.jpg");
    const cv::Mat image = cv::imread(photo);
    std::vector<cv::Point2f> landmarks;
    if (const auto face = annotated_face_at("2008_001322.jpg", 344, 155))
        for (size_t i = 0; i < 68; ++i) landmarks.emplace_back(face->x[i], face->y[i]);
    if (image.empty() || landmarks.empty()) {
        v.error = "missing " + photo + " or its landmarks (package libdlib19.1)";
        return v;
    }
    double model_width = 0;
    const std::vector<double> depth = model_depths(shape_model_table, model_width);
    if (depth.empty() || model_width <= 0) {
        v.error = "cannot read the shape model table " + shape_model_table;
        return v;
    }

    // The face and its surroundings, enlarged twice, on a grey frame.
    const cv::Rect region(300, 110, 180, 210);
    const double zoom = 2.0;
    cv::Mat patch;
    cv::resize(image(region), patch, cv::Size(), zoom, zoom, cv::INTER_CUBIC);
    const cv::Size size(640, 480);
    cv::Mat canvas(size, CV_8UC3, cv::Scalar(90, 90, 90));
    const cv::Point origin((size.width - patch.cols) / 2, (size.height - patch.rows) / 2);
    const cv::Rect placed = cv::Rect(origin, patch.size()) & cv::Rect(0, 0, size.width, size.height);
    patch(cv::Rect(placed.tl() - origin, placed.size())).copyTo(canvas(placed));

    // Landmarks in the frame, with depths at the face's scale (positive away from the camera).
    std::vector<cv::Point2f> points;
    std::vector<double> z;
    for (int i = 0; i < 68; ++i) {
        const cv::Point2f p =
            (landmarks[static_cast<size_t>(i)] - cv::Point2f(region.tl())) * zoom + cv::Point2f(origin);
        points.push_back(p);
    }
    const double face_width = cv::norm(points[16] - points[0]);
    const double scale = face_width / model_width;
    for (int i = 0; i < 68; ++i) z.push_back(depth[static_cast<size_t>(i)] * scale);
    // The forehead: the brows raised by half the brow-to-chin height, a little further back.
    const double brow_to_chin = points[8].y - (points[19].y + points[24].y) / 2;
    for (int i = 17; i <= 26; ++i) {
        points.push_back(points[static_cast<size_t>(i)] - cv::Point2f(0, static_cast<float>(0.5 * brow_to_chin)));
        z.push_back(z[static_cast<size_t>(i)] + 0.1 * face_width);
    }
    const size_t moving = points.size();
    // Border points that stay.
    for (int k = 0; k <= 8; ++k) {
        const float fx = static_cast<float>(k) / 8.0f * static_cast<float>(size.width - 1);
        const float fy = static_cast<float>(k) / 8.0f * static_cast<float>(size.height - 1);
        points.emplace_back(fx, 0.0f);
        points.emplace_back(fx, static_cast<float>(size.height - 1));
        if (k > 0 && k < 8) {
            points.emplace_back(0.0f, fy);
            points.emplace_back(static_cast<float>(size.width - 1), fy);
        }
    }
    // Turned about the axis through the middle of the face at the depth of the face's sides.
    double yc = 0;
    for (size_t i = 0; i < 68; ++i) yc += points[i].y;
    yc /= 68;
    const double zc = (z[0] + z[16]) / 2;

    std::vector<cv::Mat> frames;
    for (int k = 0; k < n_frames; ++k) {
        double a = 0;
        const int t = k - still;
        if (t >= 0 && t < ramp)
            a = peak * (t + 1) / (ramp + 1);
        else if (t >= ramp && t < ramp + hold)
            a = peak;
        else if (t >= ramp + hold && t < 2 * ramp + hold)
            a = peak * (2 * ramp + hold - t) / (ramp + 1);
        const double r = a * CV_PI / 180;
        std::vector<cv::Point2f> to = points;
        for (size_t i = 0; i < moving; ++i) {
            // Camera y points down and depth away from the camera: turning up lifts what is near.
            const double y = yc + (points[i].y - yc) * std::cos(r) + (z[i] - zc) * std::sin(r);
            to[i].y = static_cast<float>(y);
        }
        frames.push_back(a == 0 ? canvas : warp(canvas, points, to));
        v.pitch.push_back(a);
    }
    v.error = encode_and_read_back(frames, "nodding_video", v.frames);
    return v;
}

}  // namespace kvtest
