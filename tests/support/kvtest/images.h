#pragma once
// Looking at what a test drew.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kvtest {

// The pixels of a BGR image that are not black (empty when nothing was drawn).
inline std::vector<cv::Point> inked_pixels(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Point> ink;
    cv::findNonZero(grey, ink);
    return ink;
}

}  // namespace kvtest
