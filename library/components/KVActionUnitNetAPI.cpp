/*
 * Wraps KVActionUnitNet behind plain vectors and raw image buffers, so callers need no OpenCV
 * types. Points are copied into a new matrix, while images are wrapped in place and remain the
 * caller's memory. Bad input is recorded in the inner object as refused points or an empty frame,
 * which makes the next run fail instead of working on older data.
 */
#include "components/KVActionUnitNetAPI.h"

#include <opencv2/core.hpp>

#include "components/KVActionUnitNet.h"
#include "runtime/KVLog.h"

namespace tvk {

bool KVActionUnitNetAPI::anchors_in_frame(const std::vector<float>& x, const std::vector<float>& y, int width,
                                          int height) {
    return KVActionUnitNet::anchors_in_frame(x, y, cv::Size(width, height));
}

KVActionUnitNetAPI::KVActionUnitNetAPI() : net_(std::make_unique<KVActionUnitNet>()) {}
// Defined here because destroying the unique_ptr needs the complete KVActionUnitNet, which the
// header only declares.
KVActionUnitNetAPI::~KVActionUnitNetAPI() = default;

int KVActionUnitNetAPI::init() { return net_->init(); }
void KVActionUnitNetAPI::get_classes(std::vector<std::string>& names) { net_->get_classes(names); }
void KVActionUnitNetAPI::set_nthreads(const std::uint16_t& n) { net_->set_nthreads(n); }
void KVActionUnitNetAPI::print_model_info() { net_->print_model_info(); }

int KVActionUnitNetAPI::set_face_points(const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) {
        KV_ERROR(tag_.c_str(), "FACE POINT LISTS DIFFER IN LENGTH (%zu x, %zu y)", x.size(), y.size());
        net_->refuse_face_points();
        return 1;
    }
    // A new matrix on each call: the inner object shares it by reference count, so it outlives
    // this function. Two empty lists are accepted here with 0, and run then fails for too few
    // points.
    cv::Mat points(static_cast<int>(x.size()), 2, CV_32F);
    for (size_t i = 0; i < x.size(); ++i) {
        points.at<float>(static_cast<int>(i), 0) = x[i];
        points.at<float>(static_cast<int>(i), 1) = y[i];
    }
    net_->set_face_points(points);
    return 0;
}

void KVActionUnitNetAPI::set_image(const std::uint16_t& width, const std::uint16_t& height,
                                   const std::uint16_t& channels, const std::uint8_t* data) {
    if (data == nullptr || width == 0 || height == 0 || channels != 3) {
        KV_ERROR(tag_.c_str(), "INVALID IMAGE (%u x %u, %u CHANNELS; 3-CHANNEL BGR NEEDED)", width, height, channels);
        // There is no return value to report the refusal, so the previous frame is replaced by an
        // empty one and run returns 1.
        net_->set_image(cv::Mat());
        return;
    }
    // The cv::Mat constructor takes a non-const pointer; the frame is only read, as the source of
    // the warp. No row step is given, so rows must be packed without padding.
    net_->set_image(cv::Mat(height, width, CV_8UC3, const_cast<std::uint8_t*>(data)));
}

int KVActionUnitNetAPI::run() { return net_->run(); }
void KVActionUnitNetAPI::get_predictions(KVActionUnitPredictions& out) { net_->get_predictions(out); }
void KVActionUnitNetAPI::reset() { net_->reset(); }

void KVActionUnitNetAPI::overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                                 std::uint8_t* data) {
    // Unlike set_image, this takes one to four channels, since the image is only drawn on. The
    // matrix wraps data, so the panel appears directly in the caller's buffer.
    if (data == nullptr || width == 0 || height == 0 || channels < 1 || channels > 4) return;
    cv::Mat image(height, width, CV_8UC(channels), data);
    net_->overlay(image);
}

}  // namespace tvk
