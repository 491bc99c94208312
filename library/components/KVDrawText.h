#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace tvk {

// Draws `text` as large as it fits into `rect`, centred along its slack side: outline, then fill.
// Used by the components' own overlays and by the overlay renderers.
void drawtorect(cv::Mat& image, const cv::Rect& rect, const std::string& text, const cv::Scalar& outline,
                const cv::Scalar& fill);

}  // namespace tvk
