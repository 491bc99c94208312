/*
 * Supplies one fixed set of 68 landmark positions and paints a picture from those same numbers, so
 * a test can compare what it finds in the picture with known coordinates. The point table feeds
 * everything else: one helper splits it into x and y vectors, another picks points by index and
 * rounds them to whole pixels for drawing. The image is painted back to front, so later shapes
 * cover earlier ones, and noise goes on last. The generator's seed is fixed, so equal noise levels
 * give equal images.
 */
#pragma once
// A synthetic, evenly lit face drawn around a 68-point layout: the mean of the annotated faces of
// Debian's libdlib19.1 examples (aligned on the outer eye corners, 100 pixels apart), in a
// 400 x 400 frame. Skin, eyes, brows and mouth carry fine colour noise, like skin texture.

#include <array>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace kvtest {

inline const std::array<cv::Point2f, 68>& face_template_points() {
    static const std::array<cv::Point2f, 68> points = {{
        {119.3f, 195.3f}, {119.7f, 217.2f}, {121.6f, 238.6f}, {125.8f, 260.3f}, {133.9f, 280.5f}, {146.9f, 297.9f},
        {162.4f, 313.2f}, {179.5f, 325.7f}, {199.4f, 329.3f}, {220.6f, 326.3f}, {240.4f, 314.8f}, {258.2f, 300.5f},
        {273.2f, 283.5f}, {283.0f, 263.1f}, {288.0f, 240.8f}, {290.3f, 217.7f}, {291.7f, 194.1f}, {133.3f, 173.9f},
        {142.1f, 164.0f}, {155.4f, 160.4f}, {169.6f, 161.5f}, {183.1f, 167.0f}, {213.2f, 166.6f}, {227.8f, 161.2f},
        {243.0f, 159.8f}, {257.5f, 164.2f}, {267.9f, 174.2f}, {198.0f, 185.9f}, {197.5f, 199.7f}, {197.0f, 213.4f},
        {196.8f, 227.9f}, {181.1f, 237.5f}, {188.9f, 241.1f}, {197.4f, 243.8f}, {206.7f, 241.1f}, {215.4f, 238.1f},
        {150.0f, 190.0f}, {158.6f, 185.4f}, {168.5f, 185.3f}, {177.3f, 190.6f}, {168.5f, 192.5f}, {158.5f, 192.3f},
        {221.9f, 190.8f}, {230.6f, 185.2f}, {240.8f, 185.3f}, {250.0f, 190.0f}, {241.4f, 192.3f}, {231.2f, 192.1f},
        {165.7f, 266.1f}, {176.5f, 258.9f}, {189.1f, 257.8f}, {198.5f, 258.6f}, {207.9f, 256.6f}, {222.5f, 259.5f},
        {235.8f, 265.7f}, {223.5f, 279.8f}, {208.9f, 285.4f}, {198.8f, 286.2f}, {188.4f, 285.2f}, {176.1f, 280.2f},
        {170.4f, 266.8f}, {189.0f, 263.0f}, {198.8f, 264.1f}, {208.1f, 263.1f}, {230.6f, 266.4f}, {208.5f, 275.2f},
        {198.5f, 276.5f}, {188.7f, 275.3f},
    }};
    return points;
}

// Both vectors are emptied first, so a reused pair ends with exactly 68 entries and x[i], y[i]
// describe the same point.
inline void face_template_xy(std::vector<float>& x, std::vector<float>& y) {
    x.clear();
    y.clear();
    for (const cv::Point2f& p : face_template_points()) {
        x.push_back(p.x);
        y.push_back(p.y);
    }
}

// Scales the chosen points about their mean, then rounds to whole pixels; the order of the indices
// is the drawing order. With grow at 1 the points stay put: point 37 at (158.6, 185.4) becomes
// (159, 185).
inline std::vector<cv::Point> template_polygon(std::initializer_list<int> indices, float grow = 1.0f) {
    const auto& p = face_template_points();
    cv::Point2f centre(0, 0);
    for (int i : indices) centre += p[i];
    centre *= 1.0f / static_cast<float>(indices.size());
    std::vector<cv::Point> out;
    for (int i : indices) out.push_back(centre + (p[i] - centre) * grow);
    return out;
}

// The face on a grey-brown background; colours are BGR before the noise (standard deviation
// `noise` per channel).
inline cv::Mat face_template_image(double noise = 22.0) {
    cv::Mat image(400, 400, CV_8UC3, cv::Scalar(70, 90, 110));
    std::vector<cv::Point> outline;
    for (int i = 0; i <= 16; ++i) outline.push_back(face_template_points()[i]);
    // The brow points run backwards, 26 down to 17, so the outline continues from the jaw's last
    // point without crossing itself. Lifting them 25 pixels leaves skin above the brows: point 26
    // at (267.9, 174.2) lands on (268, 149).
    for (int i = 26; i >= 17; --i) outline.push_back(face_template_points()[i] + cv::Point2f(0, -25));
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(130, 155, 200), cv::LINE_AA);
    for (auto brow : {template_polygon({17, 18, 19, 20, 21}), template_polygon({22, 23, 24, 25, 26})})
        cv::polylines(image, brow, false, cv::Scalar(70, 85, 110), 4, cv::LINE_AA);
    for (auto eye : {template_polygon({36, 37, 38, 39, 40, 41}), template_polygon({42, 43, 44, 45, 46, 47})}) {
        cv::fillPoly(image, std::vector<std::vector<cv::Point>>{eye}, cv::Scalar(190, 195, 205), cv::LINE_AA);
    }
    for (int i : {37, 38, 43, 44}) {
        const auto& p = face_template_points();
        // Pairs each upper lid point with the lower lid point beneath it: 37 with 41, 38 with 40,
        // 43 with 47, 44 with 46. The disc sits midway, for 37 and 41 at (159, 189).
        const cv::Point2f lower = p[i == 37 ? 41 : i == 38 ? 40 : i == 43 ? 47 : 46];
        cv::circle(image, (p[i] + lower) * 0.5f, 3, cv::Scalar(70, 80, 100), cv::FILLED, cv::LINE_AA);
    }
    cv::fillPoly(
        image, std::vector<std::vector<cv::Point>>{template_polygon({48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59})},
        cv::Scalar(110, 115, 185), cv::LINE_AA);
    // Painted after the outer lip shape, which would otherwise cover it.
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{template_polygon({60, 61, 62, 63, 64, 65, 66, 67})},
                 cv::Scalar(80, 80, 130), cv::LINE_AA);
    cv::polylines(image, template_polygon({31, 32, 33, 34, 35}), false, cv::Scalar(100, 120, 160), 3, cv::LINE_AA);
    // Signed 16-bit, because the noise goes below zero as often as above. The sum is also formed
    // in 16 bits and clipped to 0..255 only on the way back: 70 - 90 ends as 0, 200 + 66 as 255.
    cv::Mat grain(image.size(), CV_16SC3);
    cv::RNG rng(1234);
    rng.fill(grain, cv::RNG::NORMAL, 0, noise);
    cv::Mat textured;
    image.convertTo(textured, CV_16SC3);
    textured += grain;
    textured.convertTo(image, CV_8UC3);
    return image;
}

}  // namespace kvtest
