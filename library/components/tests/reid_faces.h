#pragma once
// Real faces for the re-identification tests: the photographs of Debian's libdlib19.1 examples with
// their 68-point annotations (two XML files), and the collage of four people photographed several
// times each (bald_guys.jpg), whose faces are found with the face detector at test time.

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "kvtest/annotations.h"
#include "kvtest/photos.h"

namespace kvtest {

inline cv::Mat photo(const std::string& name) { return cv::imread(kFacesDir + name, cv::IMREAD_COLOR); }

}  // namespace kvtest

#include <memory>
#include <sstream>

#include <opencv2/calib3d.hpp>

#include "components/KVFaceDetectYN.h"
#include "components/KVModelText.h"
#include "kv_models.h"

namespace kvtest {

struct FoundFace {
    cv::Rect box;
    std::vector<float> x, y;  // 68 points: the level reference face placed on the detector's five points
};

// Faces of an image found by the face detector, each with 68 landmarks estimated from the
// detector's five points (eye centres, nose tip, mouth corners) and the library's level reference
// face: enough to align a face for re-identification when no annotation exists.
inline std::vector<FoundFace> found_faces(const cv::Mat& image) {
    std::vector<FoundFace> out;
    std::string text;
    if (!tvk::decrypt_text_resource(tvk::models::head_pose_reference_model(), text)) return out;
    std::vector<cv::Point2f> ref;
    std::istringstream in(text);
    for (float x, y; in >> x >> y;) ref.emplace_back(x, y);
    if (ref.size() != 68) return out;
    auto mean = [&](int a, int b) {
        cv::Point2f s(0, 0);
        for (int i = a; i <= b; ++i) s += ref[i];
        return s * (1.0f / float(b - a + 1));
    };
    const std::vector<cv::Point2f> ref5 = {mean(36, 41), mean(42, 47), ref[30], ref[48], ref[54]};
    const cv::Size size(tvk::KVFaceDetectorYN::paddedExtent(image.cols),
                        tvk::KVFaceDetectorYN::paddedExtent(image.rows));
    auto detector = tvk::KVFaceDetectorYN::create(tvk::models::face_detection_model(), size, 0.7f);
    if (!detector) return out;
    cv::Mat padded(size, CV_8UC3, cv::Scalar(0, 0, 0));
    image.copyTo(padded(cv::Rect(0, 0, image.cols, image.rows)));
    cv::Mat rows;
    if (detector->detect(padded, rows) != 0) return out;
    for (int r = 0; r < rows.rows; ++r) {
        const float* v = rows.ptr<float>(r);
        std::vector<cv::Point2f> five;
        for (int k = 0; k < 5; ++k) five.emplace_back(v[4 + 2 * k], v[5 + 2 * k]);
        const cv::Mat m = cv::estimateAffinePartial2D(ref5, five, cv::noArray(), cv::LMEDS);
        if (m.empty()) continue;
        FoundFace f;
        f.box = cv::Rect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
        for (const auto& p : ref) {
            f.x.push_back(float(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2)));
            f.y.push_back(float(m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2)));
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace kvtest
