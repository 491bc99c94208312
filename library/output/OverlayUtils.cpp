/*
 * Supplies identity colours, alpha blending, corner marks and small cached text to the overlay
 * renderers. Text is first rendered into its own transparent image and then passes through
 * blendAlpha, which clips it to the target and picks the 3- or 4-channel loop. The only shared
 * state is the text cache, guarded by its mutex.
 */
#include "output/OverlayUtils.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

namespace tvk {

namespace {

const cv::Scalar kUserColors[OverlayUtils::kUserColorCount] = {
    {0, 0, 255, 255},   {0, 255, 0, 255},   {255, 0, 0, 255},   {255, 255, 0, 255}, {255, 0, 255, 255},
    {0, 255, 255, 255}, {255, 128, 0, 255}, {128, 0, 255, 255}, {0, 128, 255, 255}, {128, 255, 0, 255},
    {255, 0, 128, 255}, {128, 128, 0, 255}, {0, 128, 128, 255}, {128, 0, 128, 255}, {0, 64, 128, 255},
    {64, 0, 128, 255},  {128, 64, 0, 255},  {64, 128, 0, 255},  {128, 0, 64, 255},  {64, 64, 0, 255},
    {0, 64, 0, 255}};

// Drops the fraction rather than rounding, so 177.9 becomes 177.
inline uchar clampByte(double v) { return static_cast<uchar>(std::clamp(static_cast<int>(v), 0, 255)); }

// The process-wide small-text cache. Several engines may draw at once, so every access is locked;
// cached images are never written after insertion, so a copied header may be used without the lock.
std::mutex g_small_text_mutex;
// Hold g_small_text_mutex while using the returned reference; the lock is not taken here.
std::unordered_map<std::string, cv::Mat>& smallTextCache() {
    static std::unordered_map<std::string, cv::Mat> cache;
    return cache;
}

}  // namespace

cv::Scalar OverlayUtils::getUserColor(int n) {
    // Tested before the modulo, which would give a negative index for n below 1. Number 22 wraps
    // to index 0, the colour of number 1.
    if (n < 1) return cv::Scalar(255, 255, 255, 255);
    return kUserColors[(n - 1) % kUserColorCount];
}

cv::Scalar OverlayUtils::getUserColor(const KVUserReidentificationPredictions& reid) {
    return reid.valid ? getUserColor(reid.current_identity_number) : cv::Scalar(255, 255, 255, 255);
}

// Expects 8-bit images, with dst at least as large as src; blendAlpha ensures both, a direct
// caller must. White at alpha 127 over a value of 100 gives 127 + 50.2, stored as 177.
void OverlayUtils::blendAlpha34(cv::Mat& dst, const cv::Mat& src) {
    for (int r = 0; r < src.rows; ++r) {
        const cv::Vec4b* s = src.ptr<cv::Vec4b>(r);
        cv::Vec3b* d = dst.ptr<cv::Vec3b>(r);
        for (int c = 0; c < src.cols; ++c) {
            const int a = s[c][3];
            if (a == 0) continue;
            if (a == 255) {
                d[c] = cv::Vec3b(s[c][0], s[c][1], s[c][2]);
                continue;
            }
            const double af = a / 255.0;
            for (int k = 0; k < 3; ++k)
                d[c][k] = clampByte((s[c][k] / 255.0 * af + d[c][k] / 255.0 * (1.0 - af)) * 255.0);
        }
    }
}

void OverlayUtils::blendAlpha44(cv::Mat& dst, const cv::Mat& src) {
    for (int r = 0; r < src.rows; ++r) {
        const cv::Vec4b* s = src.ptr<cv::Vec4b>(r);
        cv::Vec4b* d = dst.ptr<cv::Vec4b>(r);
        for (int c = 0; c < src.cols; ++c) {
            const int a = s[c][3];
            if (a == 0) continue;
            if (a == 255) {
                d[c] = s[c];
                continue;
            }
            const double af = a / 255.0;
            for (int k = 0; k < 3; ++k)
                d[c][k] = clampByte((s[c][k] / 255.0 * af + d[c][k] / 255.0 * (1.0 - af)) * 255.0);
            // Coverage adds up and does not fall: alpha 127 over an existing 127 gives 190. This
            // lets panels be composed in layers before they reach the frame.
            d[c][3] = clampByte(((1.0 - af) * (d[c][3] / 255.0) + af) * 255.0);
        }
    }
}

void OverlayUtils::blendAlpha(cv::Mat& dst, const cv::Mat& src, const cv::Point& at) {
    if (dst.empty() || src.empty() || src.type() != CV_8UC4) return;
    if (dst.type() != CV_8UC3 && dst.type() != CV_8UC4) return;
    // Clipping moves the source as well: a 280-column image at x -40 gives a target of 240 columns
    // from 0 and a source starting at column 40.
    const cv::Rect target = cv::Rect(at, src.size()) & cv::Rect(0, 0, dst.cols, dst.rows);
    if (target.empty()) return;
    const cv::Rect source(target.x - at.x, target.y - at.y, target.width, target.height);
    // A header onto dst's own pixels, so the blend writes straight into dst.
    cv::Mat d = dst(target);
    const cv::Mat s = src(source);
    if (dst.channels() == 3)
        blendAlpha34(d, s);
    else
        blendAlpha44(d, s);
}

void drawCamcorderEffect(cv::Mat& image, cv::Rect r, int length, int thickness, cv::Scalar colour) {
    const int x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
    struct Corner {
        int x, y, dx, dy;
    };
    // The signs dx and dy turn each bar inwards from its corner. Both end points are filled, so a
    // thickness of 5 covers 6 pixels.
    const Corner corners[4] = {{x0, y0, 1, 1}, {x1, y0, -1, 1}, {x0, y1, 1, -1}, {x1, y1, -1, -1}};
    for (const Corner& c : corners) {
        cv::rectangle(image, cv::Point(c.x, c.y), cv::Point(c.x + c.dx * length, c.y + c.dy * thickness), colour,
                      cv::FILLED);
        cv::rectangle(image, cv::Point(c.x, c.y), cv::Point(c.x + c.dx * thickness, c.y + c.dy * length), colour,
                      cv::FILLED);
    }
}

cv::Mat pre_render_small_text(const std::string& text, const cv::Scalar& colour) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1.0, 2, &baseline);
    // Four extra columns leave room beside the text, and even sizes halve without a remainder.
    // smallTextWidth in the multi-face renderer repeats this sum and must change with it.
    const int w = ((size.width + 1) / 2) * 2 + 4;
    const int h = ((size.height + baseline + 1) / 2) * 2;
    // The minimum of 2 keeps the halved image from being empty, which overlay_small_text relies
    // on: it takes an empty image as a cache miss.
    cv::Mat big(std::max(2, h), std::max(2, w), CV_8UC4, cv::Scalar::all(0));
    cv::putText(big, text, cv::Point(2, size.height + 2), cv::FONT_HERSHEY_PLAIN, 1.0, colour, 2, cv::LINE_AA);
    cv::Mat small;
    cv::resize(big, small, cv::Size(big.cols / 2, big.rows / 2), 0, 0, cv::INTER_LINEAR);
    return small;
}

void overlay_small_text(cv::Mat& image, const std::string& text, const cv::Point& point, const cv::Scalar& colour,
                        bool cache) {
    cv::Mat rendered;
    if (cache) {
        {
            std::lock_guard<std::mutex> lock(g_small_text_mutex);
            auto it = smallTextCache().find(text);
            if (it != smallTextCache().end()) rendered = it->second;
        }
        // Rendering happens outside the lock so that other threads need not wait. Two threads may
        // render the same text; emplace keeps the first and both use it.
        if (rendered.empty()) {
            rendered = pre_render_small_text(text, colour);
            std::lock_guard<std::mutex> lock(g_small_text_mutex);
            rendered = smallTextCache().emplace(text, rendered).first->second;  // first rendering wins
        }
    } else {
        rendered = pre_render_small_text(text, colour);
    }
    OverlayUtils::blendAlpha(image, rendered, cv::Point(point.x - 1, point.y + 2 - rendered.rows));
}

}  // namespace tvk
