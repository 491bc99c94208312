#pragma once
// A test video made at test time from a real face photograph (Debian's libdlib19.1 examples): the
// face moves and turns in the image plane over the frames. Encoded with FFmpeg, read back with
// OpenCV, so the frames carry real compression like a recorded video.

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "kvtest/photos.h"
#include "kvtest/video.h"

namespace kvtest {

struct FaceVideo {
    std::vector<cv::Mat> frames;   // BGR, as read back from the encoded file
    std::vector<double> rotation;  // degrees per frame: points turn by (x cos a - y sin a, x sin a + y cos a)
    std::vector<cv::Rect> faces;   // the face box of each frame (upright, around the face's centre)
    cv::Rect first_face;           // the face box of frame 0
    std::string error;             // why no video could be made
};

// The left person's face of 2008_002506.jpg (annotated box 125, 65, 90 x 91) with a margin,
// enlarged twice to 360 x 360, on the frames' grey; its face box in the patch is (90, 90, 180 x 182).
// Empty, with the error set, when the photograph is missing.
inline cv::Mat left_face_patch(std::string& error) {
    const std::string photo = face_photo("2008_002506.jpg");
    const cv::Mat image = cv::imread(photo);
    if (image.empty()) {
        error = "missing " + photo + " (package libdlib19.1)";
        return {};
    }
    cv::Mat patch;
    cv::resize(image(cv::Rect(80, 20, 180, 180)), patch, cv::Size(360, 360), 0, 0, cv::INTER_CUBIC);
    patch(cv::Rect(284, 0, 76, 360)).setTo(cv::Scalar(90, 90, 90));  // the neighbour's face is not part of it
    return patch;
}

inline FaceVideo make_face_video(int n_frames = 60) {
    FaceVideo v;
    const cv::Mat patch = left_face_patch(v.error);
    if (patch.empty()) return v;
    // That face is tilted in the photograph by about 14 degrees: the line through the ends of its
    // jaw outline (annotated points 0 and 16 at 117, 92 and 202, 113), which the nose-to-chin axis
    // and the mouth follow within two degrees (its eye line, 20.6 degrees, leans further: the head
    // is half turned). Every frame levels it first, so that the recorded rotation is the face's
    // own tilt in the frame.
    const double own_tilt = std::atan2(113.0 - 92.0, 202.0 - 117.0) * 180.0 / CV_PI;
    const cv::Size size(640, 480);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < n_frames; ++k) {
        const double t = static_cast<double>(k) / (n_frames - 1);
        const double a = -15.0 + 30.0 * t;  // turns from -15 to +15 degrees
        const cv::Point2f centre(320.0f + static_cast<float>(50.0 * std::sin(2.0 * CV_PI * t)),
                                 240.0f + static_cast<float>(20.0 * std::sin(4.0 * CV_PI * t)));
        cv::Mat canvas(size, CV_8UC3, cv::Scalar(90, 90, 90));
        const cv::Rect where(static_cast<int>(centre.x) - 180, static_cast<int>(centre.y) - 180, 360, 360);
        patch.copyTo(canvas(where & cv::Rect(0, 0, size.width, size.height)));
        // OpenCV's angle turns the picture counter-clockwise on screen; with y pointing down that is
        // the point rotation above with a = -angle.
        const cv::Mat M = cv::getRotationMatrix2D(centre, -(a - own_tilt), 1.0);
        cv::Mat frame;
        cv::warpAffine(canvas, frame, M, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(90, 90, 90));
        frames.push_back(frame);
        v.rotation.push_back(a);
        v.faces.emplace_back(where.x + 90, where.y + 90, 180, 182);
        if (k == 0) v.first_face = cv::Rect(where.x + 90, where.y + 90, 180, 182);
    }
    v.error = encode_and_read_back(frames, "face_video", v.frames);
    return v;
}

}  // namespace kvtest

namespace kvtest {

// The status of an embedded model in the manifest ("trained", "heuristic" or "stand-in").
inline std::string model_status(const std::string& name) {
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/library/models/manifest.json");
    const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_discarded()) return "";
#if defined(KV_SHIPPED_CONVERTED_MODELS) && KV_SHIPPED_CONVERTED_MODELS
    // Programs linked against the shipped library see the converted networks in place of the entries they replace.
    for (const auto& c : manifest.value("converted", nlohmann::json::array())) {
        if (c.value("replaces", "") == name) return c.value("status", "");
    }
#endif
    for (const auto& r : manifest["resources"]) {
        if (r.value("name", "") == name) return r.value("status", "");
    }
    return "";
}

// Share of the frames (with a known rotation of at least min_degrees) whose roll has the sign that
// rotation gives: points turned by +a read as roll -a.
inline double roll_sign_agreement(const std::vector<double>& rotation, const std::vector<double>& roll,
                                  double min_degrees = 5.0) {
    int considered = 0, agree = 0;
    for (size_t k = 0; k < rotation.size() && k < roll.size(); ++k) {
        if (std::abs(rotation[k]) < min_degrees) continue;
        ++considered;
        if ((roll[k] < 0) == (rotation[k] > 0)) ++agree;
    }
    return considered ? static_cast<double>(agree) / considered : 0.0;
}

}  // namespace kvtest
