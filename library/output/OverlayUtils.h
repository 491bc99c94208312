#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "components/KVDrawText.h"
#include "components/KVUserReidentificationRecords.h"

namespace tvk {

// Colours and alpha blending shared by the overlay renderers. Colours are (blue, green, red, alpha).
class OverlayUtils {
public:
    static constexpr int kUserColorCount = 21;
    // Colour of identity number n (n >= 1 cycles through the table); white for n < 1.
    static cv::Scalar getUserColor(int identity_number);
    // Colour of a face: its identity's colour when the record is valid with a number >= 1, else white.
    static cv::Scalar getUserColor(const KVUserReidentificationPredictions& reid);

    // Blends the 4-channel `src` onto `dst` (3 or 4 channels) with its top-left at `at`, clipped to `dst`.
    static void blendAlpha(cv::Mat& dst, const cv::Mat& src, const cv::Point& at);
    // Same-size blends: 4-channel source onto a 3-channel or a 4-channel target.
    static void blendAlpha34(cv::Mat& dst, const cv::Mat& src);
    static void blendAlpha44(cv::Mat& dst, const cv::Mat& src);
};

// Two filled bars at each corner of r, pointing inwards.
void drawCamcorderEffect(cv::Mat& image, cv::Rect r, int length, int thickness, cv::Scalar colour);

// Small text (plain font, rendered at twice the size and halved) as a transparent 4-channel image.
cv::Mat pre_render_small_text(const std::string& text, const cv::Scalar& colour);
// Blends the small text with its left edge at point.x - 1 and its bottom at point.y + 2. With `cache`
// the rendering is kept in a process-wide cache keyed by the text alone (it keeps its first colour).
void overlay_small_text(cv::Mat& image, const std::string& text, const cv::Point& point, const cv::Scalar& colour,
                        bool cache);

}  // namespace tvk
