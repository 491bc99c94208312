/*
 * Turns the component's raw action-unit values into the published record. A frame with valid face
 * points reaches the component through addData, run scores it, and getPredictions stores the raw
 * values in au_raw and the adjusted ones in au_output. The adjustment rescales against an enrolled
 * neutral face when one is found, and otherwise sends each value through the percentile filter of
 * its class. The filters carry history between frames, so a failed run clears them, as reset does.
 */
#include "engine/KVActionUnitNetTask.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "runtime/KVLog.h"

namespace tvk {

namespace {
const char* kTaskTag = "KVActionUnitNetTask";
constexpr float kMaxIntensity = 5.0f;
}  // namespace

KVActionUnitNetTask::KVActionUnitNetTask() : component_(std::make_unique<KVActionUnitNetAPI>()) {
    component_->get_classes(class_names_);
}

int KVActionUnitNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    component_->set_nthreads(ctx != nullptr ? ctx->component_threads() : 1);
    const int code = component_->init();
    if (code != 0) {
        KV_ERROR(kTaskTag, "init failed with error code: %d", code);
        return code;
    }
    if (class_names_.empty()) {
        KV_WARN(tag_, "Output AU classes set not set in constructor, fetching after init.");
        component_->get_classes(class_names_);
    }
    // A negative target leaves the percentile target of the new filters unset, so they keep their
    // own default.
    init_filters(-1.0f);
    return 0;
}

void KVActionUnitNetTask::init_filters(float target) {
    filters_.clear();
    // Filters are built in class order, because init_output_au_data pairs value i with filter i.
    for (const std::string& c : class_names_) {
        filters_.push_back(std::make_unique<KVSignalFilterAPI>(KV_SIGNAL_FILTER_PERCENTILE, c + "_FILTER"));
        if (target >= 0.0f) filters_.back()->set_percentile_target(target);
    }
}

void KVActionUnitNetTask::resetFilters() {
    for (auto& f : filters_) f->reset();
}

void KVActionUnitNetTask::reset() {
    component_->reset();
    processed_.clear();
    resetFilters();
}

bool KVActionUnitNetTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) {
    if (cur.face_points.valid) return true;
    // The last values stay readable but are marked as not current.
    cur.au_output.class_names = prev.au_output.class_names;
    cur.au_output.values = prev.au_output.values;
    cur.au_output.unclamped_values = prev.au_output.unclamped_values;
    cur.au_output.valid = false;
    return false;
}

void KVActionUnitNetTask::handToComponent(SDKFaceData& cur, cv::Mat& image) {
    // The first point set (66 points) places the face.
    component_->set_face_points(cur.face_points.x_66, cur.face_points.y_66);
    // The component gets a bare pointer without a row stride, so rows must lie back to back; a
    // view with gaps is cloned. A continuous image shares its pixels, and image_ holds a reference
    // to them.
    image_ = image.isContinuous() ? image : image.clone();
    if (image_.empty()) {
        component_->set_image(0, 0, 0, nullptr);
        return;
    }
    component_->set_image(static_cast<uint16_t>(image_.cols), static_cast<uint16_t>(image_.rows),
                          static_cast<uint16_t>(image_.channels()), image_.data);
}

int KVActionUnitNetTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat& image) {
    handToComponent(cur, image);
    return 0;
}

bool KVActionUnitNetTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) {
    // With inference_increment on, odd frames reuse the previous record, validity included: frame
    // 7 repeats frame 6, and frame 8 is scored again. The odd frame's points and image still go to
    // the component.
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 2 == 1) {
        cur.au_output = prev.au_output;
        if (cur.face_points.valid) handToComponent(cur, image);
        return false;
    }
    return true;
}

int KVActionUnitNetTask::run(cv::Mat&) {
    int code = 0;
    try {
        // Exceptions become code 1, so they take the same path as a failing code and also clear
        // the filters.
        code = component_->run();
    } catch (const std::exception& e) {
        KV_ERROR(kTaskTag, "%s", e.what());
        code = 1;
    } catch (...) {
        KV_ERROR(kTaskTag, "%s", "unknown exception");
        code = 1;
    }
    // A failed frame breaks the signal: stale history must not shape later output.
    if (code != 0) resetFilters();
    return code;
}

// Returns 0 even after an exception. In that case au_raw may already be cleared, while au_output
// keeps what it held.
int KVActionUnitNetTask::getPredictions(SDKFaceData& cur) {
    try {
        cur.au_raw = KVActionUnitPredictions{};
        component_->get_predictions(cur.au_raw);
        std::string key;
        if (cur.reid.valid && cur.reid.identity != nullptr) key = cur.reid.identity->persistent_id;
        init_output_au_data(key, cur.au_raw, cur.au_output);
    } catch (const std::exception& e) {
        KV_ERROR(kTaskTag, "%s", e.what());
    }
    return 0;
}

void KVActionUnitNetTask::init_output_au_data(const std::string& key, const KVActionUnitPredictions& raw,
                                              KVActionUnitPredictions& out) {
    KVActionUnitPredictions result;
    result.class_names = class_names_;
    result.unclamped_values = raw.values;
    result.valid = raw.valid;
    // Starting from the raw values means an invalid result without a neutral face passes through
    // unfiltered, and the filters do not see it.
    processed_ = raw.values;

    const SDKContext::KVNeutralData* neutral = nullptr;
    if (!key.empty() && ctx_ != nullptr) {
        const auto it = ctx_->neutral_data.find(key);
        if (it != ctx_->neutral_data.end()) neutral = &it->second;
    }

    if (neutral != nullptr) {
        // The range from the neutral value up to the top of the scale becomes 0 to 5.
        for (size_t i = 0; i < raw.values.size(); ++i) {
            // A neutral record with fewer values than the result makes at() throw, which
            // getPredictions catches. The clamp keeps d between 0 and 1.
            const float n = std::clamp(neutral->action_units.at(i), 0.0f, kMaxIntensity);
            // With a neutral value of 1, d is 0.8: a raw 3 becomes (3 - 1) / 0.8 = 2.5, a raw 5
            // stays 5, and a raw 0.5 goes negative and ends as 0.
            const float d = 1.0f - n / kMaxIntensity;
            // A neutral value of 5 makes d zero, so the plain difference is used instead of
            // dividing.
            const float v = std::abs(d) > 0.000001f ? (raw.values[i] - n) / d : raw.values[i] - n;
            processed_[i] = v > 0.0f ? v : 0.0f;  // NaN becomes 0 as well
        }
    } else if (raw.valid && raw.values.size() == filters_.size()) {
        for (size_t i = 0; i < filters_.size(); ++i) {
            filters_[i]->feed_input_value(raw.values[i]);
            processed_[i] = filters_[i]->fetch_output_value();
        }
    } else if (raw.valid) {
        // The filters only ever see whole results, one value per class.
        KV_ERROR(kTaskTag, "action-unit result with %zu values, %zu expected", raw.values.size(), filters_.size());
        result.valid = false;
    }
    result.values = processed_;
    out = std::move(result);
}

void KVActionUnitNetTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    component_->overlay(width, height, channels, pixels);
}

}  // namespace tvk
