/*
 * Turns plain vectors, sizes and byte pointers into the cv::Mat and float arguments of the single
 * KVGazeNet object held in gaze_, and forwards each call to it. The setters that check their input
 * do so before forwarding, so a call that throws leaves the earlier values in place. init has to
 * bind the model before run or prefetch have a network to work with; results come back through
 * get_predictions or are drawn by the overlay calls.
 */
#include "components/KVGazeNetAPI.h"

#include <stdexcept>

#include <opencv2/core.hpp>

#include "components/KVGazeNet.h"
#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

KVGazeNetAPI::KVGazeNetAPI() : gaze_(std::make_unique<KVGazeNet>()) {}

// Defined here and not in the header because destroying the unique_ptr needs the complete
// KVGazeNet type, which the header only declares.
KVGazeNetAPI::~KVGazeNetAPI() = default;

int KVGazeNetAPI::init() {
    const int code = gaze_->bind(models::gaze_model());
    if (code != 0) {
        KV_ERROR(tag_, "Could not load the encrypted gaze net model");
        return code;
    }
    // Reached only after a successful bind, so the interface check has a loaded network to look
    // at.
    return gaze_->check_interface();
}

void KVGazeNetAPI::set_nthreads(const std::uint16_t& n) { gaze_->set_nthreads(n); }

void KVGazeNetAPI::print_model_info() { gaze_->print_model_info(); }

void KVGazeNetAPI::set_face_points(const std::vector<float>& x, const std::vector<float>& y,
                                   const bool& left_eye_visible, const bool& right_eye_visible) {
    if (x.size() != y.size()) throw std::invalid_argument("x and y vectors must have the same size");
    if (x.empty()) throw std::invalid_argument("x and y vectors cannot be empty");
    if (x.size() < static_cast<size_t>(KVGazeNet::kMinimumPoints))
        throw std::invalid_argument("x and y vectors must hold at least 48 points");
    // One row per point, x in column 0 and y in column 1; the size checks above make y[i] valid
    // for every row.
    cv::Mat points(static_cast<int>(x.size()), 2, CV_32F);
    for (size_t i = 0; i < x.size(); ++i) {
        points.at<float>(static_cast<int>(i), 0) = x[i];
        points.at<float>(static_cast<int>(i), 1) = y[i];
    }
    gaze_->set_face_points(points, left_eye_visible, right_eye_visible);
}

void KVGazeNetAPI::set_image(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                             const std::uint8_t* data) {
    if (data == nullptr) throw std::invalid_argument("Image data cannot be null");
    if (channels != 3) {
        KV_ERROR(tag_, "Invalid number of channels");
        // Passing an empty picture instead of just returning keeps the previous frame from being
        // used again.
        gaze_->set_image(cv::Mat());
        return;
    }
    // cv::Mat takes rows first, so height precedes width. No stride is given, so the rows must
    // follow each other without padding, width * 3 bytes apart.
    gaze_->set_image(cv::Mat(height, width, CV_8UC3, const_cast<std::uint8_t*>(data)));
}

void KVGazeNetAPI::set_head_angles(const float& yaw, const float& pitch, const float&) {
    gaze_->set_head_angles(yaw, pitch);
}

void KVGazeNetAPI::set_action_units(const std::vector<std::string>& names, const std::vector<float>& values) {
    if (names.size() != values.size())
        throw std::invalid_argument("Classes and predictions vectors must have the same size");
    if (names.empty()) throw std::invalid_argument("Classes and predictions vectors cannot be empty");
    float closure = 0.0f;
    // With duplicate names the first AU45 counts, because the loop stops there.
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "AU45") {
            closure = values[i];
            break;
        }
    }
    gaze_->set_eye_closure(closure);
}

void KVGazeNetAPI::set_head_angle_limits(const float& yaw_limit, const float& pitch_limit) {
    gaze_->set_head_angle_limits(yaw_limit, pitch_limit);
}

void KVGazeNetAPI::set_eye_closed_threshold(const float& opening_threshold, const float& au45_level) {
    gaze_->set_eye_closed_threshold(opening_threshold, au45_level);
}

int KVGazeNetAPI::run() { return gaze_->run(); }

void KVGazeNetAPI::prefetch() { gaze_->prefetch(); }

void KVGazeNetAPI::get_predictions(KVGazePredictions& out) { gaze_->get_predictions(out); }

void KVGazeNetAPI::reset() { gaze_->reset(); }

void KVGazeNetAPI::overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                           std::uint8_t* data) {
    // A null buffer is logged here and nothing is drawn, whereas set_image throws for one.
    if (channels != 3 || data == nullptr) {
        KV_ERROR(tag_, "Number of channels not supported by KVGazeNetAPI::overlay.");
        return;
    }
    cv::Mat canvas(height, width, CV_8UC3, data);
    gaze_->overlay(canvas);
}

void KVGazeNetAPI::overlay() { gaze_->overlay(); }

}  // namespace tvk
