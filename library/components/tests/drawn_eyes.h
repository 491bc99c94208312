#pragma once
// A frame with two drawn eyes for the gaze tests: white almonds with a dark iris on skin, and the
// 66 landmarks whose eye rows (36-47) outline them.

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kvtest {

// A 640 x 480 frame with two drawn eyes (white almond, dark iris) on skin, and the 66 points whose
// eye rows (36-47) outline them. Eye width 60 px, corners at x 200-260 and 320-380, y 240.
struct DrawnFace {
    std::vector<float> x, y;
    cv::Mat frame;

    // The 66 points as rows of (x, y), as the gaze network takes them.
    cv::Mat points() const {
        cv::Mat m(66, 2, CV_32F);
        for (int i = 0; i < 66; ++i) {
            m.at<float>(i, 0) = x[static_cast<size_t>(i)];
            m.at<float>(i, 1) = y[static_cast<size_t>(i)];
        }
        return m;
    }
};

inline DrawnFace drawn_face(float opening = 22.0f, cv::Point2f iris_offset = {0, 0}, float left_opening = -1.0f) {
    DrawnFace f;
    f.x.assign(66, 290.0f);
    f.y.assign(66, 300.0f);
    f.frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(120, 150, 190));
    const float w = 60.0f, cy = 240.0f;
    auto eye = [&](int first, float outer_x, float inner_x, float h) {
        // Outer corner, two upper lid points, inner corner, two lower lid points, going around; for the
        // right eye (42-47) the inner corner comes first.
        const bool left = first == 36;
        const float x0 = left ? outer_x : inner_x, x1 = left ? inner_x : outer_x;
        const float xs[6] = {x0, x0 + w / 3, x0 + 2 * w / 3, x1, x0 + 2 * w / 3, x0 + w / 3};
        const float ys[6] = {cy, cy - h / 2, cy - h / 2, cy, cy + h / 2, cy + h / 2};
        for (int i = 0; i < 6; ++i) {
            f.x[static_cast<size_t>(first + i)] = xs[i];
            f.y[static_cast<size_t>(first + i)] = ys[i];
        }
        const cv::Point2f centre((x0 + x1) / 2, cy);
        cv::Mat layer = f.frame.clone();
        cv::ellipse(layer, centre, cv::Size2f(w / 2, std::max(h / 2, 1.0f)) * 1.0f, 0, 0, 360,
                    cv::Scalar(235, 235, 240), cv::FILLED, cv::LINE_AA);
        cv::circle(layer, centre + iris_offset, 12, cv::Scalar(40, 50, 60), cv::FILLED, cv::LINE_AA);
        cv::circle(layer, centre + iris_offset, 5, cv::Scalar(10, 10, 10), cv::FILLED, cv::LINE_AA);
        cv::Mat mask(f.frame.size(), CV_8U, cv::Scalar(0));
        cv::ellipse(mask, centre, cv::Size2f(w / 2, std::max(h / 2, 1.0f)), 0, 0, 360, cv::Scalar(255), cv::FILLED);
        layer.copyTo(f.frame, mask);
    };
    eye(36, 200, 260, left_opening >= 0 ? left_opening : opening);
    eye(42, 380, 320, opening);
    cv::GaussianBlur(f.frame, f.frame, cv::Size(3, 3), 0);
    return f;
}

}  // namespace kvtest
