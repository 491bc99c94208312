/*
 * Turns plain number lists and raw pixel buffers into OpenCV types and passes them to one owned
 * checker, which keeps the box, the points and the result between calls. Box and points have to be
 * set before run, and the result is read after it. In run, unusable buffers and exceptions end as
 * a log line and a return value of 1.
 */
#include "components/KVImageQualityAPI.h"

#include <exception>
#include <opencv2/core.hpp>

#include "components/KVImageQuality.h"
#include "runtime/KVLog.h"

namespace tvk {

KVImageQualityAPI::KVImageQualityAPI() : checker_(std::make_unique<KVImageQuality>()) {}
// Defined here because the header only forward-declares the checker, and unique_ptr needs the full
// type to delete it.
KVImageQualityAPI::~KVImageQualityAPI() = default;

void KVImageQualityAPI::set_face_coordinates(const std::uint16_t& x, const std::uint16_t& y, const std::uint16_t& width,
                                             const std::uint16_t& height) {
    checker_->set_face_coordinates(cv::Rect(x, y, width, height));
}

int KVImageQualityAPI::set_face_points(const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) {
        KV_ERROR(tag_, "FACE POINT LISTS DIFFER IN LENGTH (%zu x, %zu y)", x.size(), y.size());
        // Points from an earlier call could otherwise still be in the checker and be used for this
        // face.
        checker_->refuse_face_points();
        return 1;
    }
    cv::Mat points(static_cast<int>(x.size()), 2, CV_32F);
    for (size_t i = 0; i < x.size(); ++i) {
        points.at<float>(static_cast<int>(i), 0) = x[i];
        points.at<float>(static_cast<int>(i), 1) = y[i];
    }
    checker_->set_face_points(points);
    return 0;
}

int KVImageQualityAPI::run(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data) {
    if (data == nullptr || width == 0 || height == 0) {
        KV_ERROR(tag_, "INVALID IMAGE (%u x %u)", width, height);
        return 1;
    }
    // No step is given, so rows must be packed at width * 3 bytes without padding.
    const cv::Mat frame(height, width, CV_8UC3, data);
    // A failing image operation ends this face's check, not the caller's frame.
    try {
        return checker_->run(frame);
    } catch (const std::exception& e) {
        KV_ERROR(tag_, "IMAGE QUALITY CHECK FAILED: %s", e.what());
    } catch (...) {
        KV_ERROR(tag_, "IMAGE QUALITY CHECK FAILED");
    }
    return 1;
}

void KVImageQualityAPI::get_predictions(KVImageQualityData& out) { checker_->get_predictions(out); }

void KVImageQualityAPI::overlay(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data,
                                const KVImageQualityData& result) {
    if (data == nullptr || width == 0 || height == 0) return;
    cv::Mat image(height, width, CV_8UC3, data);
    checker_->overlay(image, result);
}

void KVImageQualityAPI::reset() { checker_->reset(); }

}  // namespace tvk
