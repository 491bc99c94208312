/*
 * Draws the results of the first face in the list as a column of labels and bars down the left
 * side, with the audio probability above it. A running y gives each present result the next free
 * row, so absent ones leave no gap. The text function beneath it also serves the multi-face
 * renderer; it either draws directly or copies a rendered image from a process-wide cache keyed by
 * the text alone, so a cached text keeps its first colour.
 */
#include "output/StandardOverlayRenderer.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "output/OverlayUtils.h"

namespace tvk {

namespace {

// Process-wide cache of rendered texts; locked because several engines may draw at once. A cached image
// is never written after insertion.
std::mutex g_text_mutex;
// Hold g_text_mutex while using the returned reference.
std::unordered_map<std::string, cv::Mat>& textCache() {
    static std::unordered_map<std::string, cv::Mat> cache;
    return cache;
}

// Measuring and drawing share this scale; if they differed, cached texts would be cut or padded.
constexpr double kScale = 0.7;

cv::Mat renderText(const std::string& text, const cv::Scalar& colour) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, kScale, 4, &baseline);
    cv::Mat img(std::max(1, size.height + baseline), std::max(1, size.width), CV_8UC3, cv::Scalar::all(0));
    const cv::Point at(0, size.height);
    // The outline is (1, 1, 1) and not pure black because overlay_text treats 0 as transparent.
    // LINE_4 does no smoothing, so no half-mixed edge pixels arise. Text in pure black would
    // vanish the same way.
    cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, kScale, cv::Scalar(1, 1, 1), 4, cv::LINE_4);
    cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, kScale, colour, 2, cv::LINE_4);
    return img;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

// The two paths place text differently: uncached text has its baseline at point.y and may start
// left of the image, while cached text ends 6 rows below point.y and is moved right to column 0.
void StandardOverlayRenderer::overlay_text(cv::Mat& image, const std::string& text, const cv::Point& point,
                                           const cv::Scalar& colour, bool cache) {
    if (image.empty() || text.empty()) return;
    if (!cache) {
        cv::putText(image, text, point, cv::FONT_HERSHEY_SIMPLEX, kScale, cv::Scalar(1, 1, 1, 255), 4, cv::LINE_4);
        cv::putText(image, text, point, cv::FONT_HERSHEY_SIMPLEX, kScale, colour, 2, cv::LINE_4);
        return;
    }
    cv::Mat rendered;
    {
        std::lock_guard<std::mutex> lock(g_text_mutex);
        auto it = textCache().find(text);
        if (it != textCache().end()) rendered = it->second;
    }
    if (rendered.empty()) {
        rendered = renderText(text, colour);
        std::lock_guard<std::mutex> lock(g_text_mutex);
        rendered = textCache().emplace(text, rendered).first->second;
    }
    // With 24 rows, y 80 gives top 62 and a lower edge at 86. At y 19 top is 1, and at y 18 it
    // becomes 0, so text near the upper edge is pushed down instead of cut.
    const int top = point.y - rendered.rows < -5 ? 0 : point.y - rendered.rows + 6;
    const cv::Point at(std::max(0, point.x), top);
    const cv::Rect target = cv::Rect(at, rendered.size()) & cv::Rect(0, 0, image.cols, image.rows);
    if (target.empty()) return;
    const cv::Mat src = rendered(cv::Rect(target.x - at.x, target.y - at.y, target.width, target.height));
    cv::Mat mask;
    cv::cvtColor(src, mask, cv::COLOR_BGR2GRAY);
    // Turns the grey image into a mask of 255 for outline and letters and 0 for the background, so
    // the picture between the letters survives.
    cv::compare(mask, 0, mask, cv::CMP_GT);
    cv::Mat dst = image(target);
    if (image.channels() == 4) {
        cv::Mat bgra;
        // The conversion sets alpha to 255, which makes the copied text opaque on a 4-channel
        // image.
        cv::cvtColor(src, bgra, cv::COLOR_BGR2BGRA);
        bgra.copyTo(dst, mask);
    } else if (image.channels() == 3) {
        src.copyTo(dst, mask);
    }
}

void StandardOverlayRenderer::overlay(cv::Mat& image, std::vector<SDKFaceData>& faces, KVAVADPredictions& audio,
                                      PipelineContainer&) {
    // Without a face nothing is drawn, not even the audio line at the end.
    if (image.empty() || faces.empty()) return;
    const SDKFaceData& f = faces.front();
    const cv::Scalar white(255, 255, 255, 255);
    const cv::Scalar track(60, 60, 60, 255);
    int y = 80;
    auto bar = [&](const std::string& label, float value, float lo, float hi) {
        overlay_text(image, label, cv::Point(10, y), white, true);
        const int x0 = 170, width = 150;
        cv::rectangle(image, cv::Rect(x0, y - 14, width, 12), track, cv::FILLED);
        // Maps lo..hi to 0..1 and clamps: 0.5 in -1..1 gives 0.75 and a bar of 112 of the 150
        // pixels. The test on hi avoids a division by zero, and the bar is at least one pixel
        // wide.
        const float t = hi > lo ? std::clamp((value - lo) / (hi - lo), 0.0f, 1.0f) : 0.0f;
        cv::rectangle(image, cv::Rect(x0, y - 14, std::max(1, static_cast<int>(t * width)), 12), white, cv::FILLED);
        y += 25;
    };
    if (f.affect.valid) {
        bar("VALENCE", f.affect.valence, -1, 1);
        bar("AROUSAL", f.affect.arousal, -1, 1);
        bar("DOMINANCE", f.affect.dominance, -1, 1);
    }
    if (f.confusion.valid) bar("CONFUSION", f.confusion.score, 0, 1);
    if (f.face_position.valid) {
        bar("HEAD X", f.face_position.x, -1, 1);
        bar("HEAD Y", f.face_position.y, -1, 1);
        bar("HEAD Z", f.face_position.z, 0, 2);
    }
    if (f.face_orientation.valid) {
        bar("YAW", f.face_orientation.yaw, -90, 90);
        bar("PITCH", f.face_orientation.pitch, -90, 90);
        bar("ROLL", f.face_orientation.roll, -90, 90);
    }
    // The comma joins the draw and the step of y into one statement, so both depend on the if; a
    // semicolon in its place would advance y for faces without an identity too. The same form is
    // used further down.
    if (f.reid.valid)
        overlay_text(image, "IDENTITY " + std::to_string(f.reid.current_identity_number), cv::Point(10, y), white,
                     false),
            y += 25;
    if (f.image_quality.valid) {
        overlay_text(image, std::string("IMAGE MODE: ") + (f.image_quality.nir ? "NIR" : "RGB"), cv::Point(10, y),
                     white, true);
        y += 25;
        // Only the flags that are set take a row, so up to three warnings follow the mode line.
        for (const auto& [flag, text] :
             {std::pair{f.image_quality.blurry, "IMAGE BLURRY"}, std::pair{f.image_quality.too_dark, "IMAGE TOO DARK"},
              std::pair{f.image_quality.too_bright, "IMAGE TOO BRIGHT"}})
            if (flag) overlay_text(image, text, cv::Point(10, y), white, true), y += 25;
    }
    if (f.emotion_zones.valid)
        overlay_text(image, "EMOTION ZONE: " + f.emotion_zones.current_label, cv::Point(10, y), white, false), y += 25;
    if (f.face_points.valid) {
        overlay_text(image, std::string("MOUTH ") + (f.face_points.mouth_visible ? "1" : "0"), cv::Point(10, y), white,
                     false);
        overlay_text(image, std::string("NOSE ") + (f.face_points.nose_visible ? "1" : "0"), cv::Point(10, y + 25),
                     white, false);
        overlay_text(image, std::string("LEFT EYE ") + (f.face_points.left_eye_visible ? "1" : "0"),
                     cv::Point(10, y + 50), white, false);
        overlay_text(image, std::string("RIGHT EYE ") + (f.face_points.right_eye_visible ? "1" : "0"),
                     cv::Point(10, y + 75), white, false);
        // Four rows of 25 were placed by offset from y, so the step is taken once for all of them.
        y += 100;
    }
    if (f.attention.valid)
        overlay_text(image, std::string("Is looking ahead: ") + (f.attention.looking_ahead ? "True" : "False"),
                     cv::Point(10, y), white, false);
    // Placed at a fixed row 40, above the column that starts at 80, so it does not depend on y.
    if (audio.valid)
        overlay_text(image, "AUDIO SPEECH PROBABILITY " + fixed(audio.probability, 3), cv::Point(10, 40), white, false);
}

}  // namespace tvk
