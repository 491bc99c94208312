/*
 * Fits a line of text into a rectangle by measuring it at scale 1 and scaling it by the tighter of
 * the two directions.
 */
#include "components/KVDrawText.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace tvk {

void drawtorect(cv::Mat& image, const cv::Rect& rect, const std::string& text, const cv::Scalar& outline,
                const cv::Scalar& fill) {
    if (text.empty() || rect.width <= 0 || rect.height <= 0) return;
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, &baseline);
    if (size.width <= 0 || size.height <= 0) return;
    const double fx = static_cast<double>(rect.width) / size.width;
    const double fy = static_cast<double>(rect.height) / size.height;
    const double s = std::min(fx, fy);
    // Half the unused width or height goes on each side. A 100 x 20 text in a 200 x 50 rectangle
    // gets s = 2, pad_x = 0 and pad_y = 5.
    const int pad_x = static_cast<int>((fx - s) * rect.width / fx * 0.5);
    const int pad_y = static_cast<int>((fy - s) * rect.height / fy * 0.5);
    const cv::Point at(rect.x + pad_x, rect.y + rect.height - pad_y);
    cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, s, outline, 2, cv::LINE_AA);
    cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, s, fill, 1, cv::LINE_AA);
}

}  // namespace tvk
