/*
 * Rates how usable a face image is. A component judges the picture, while this class scores how
 * frontal the head is and which facial regions are visible, and ruleScore folds these into one
 * value. addData computes the two scores and sets computed_, which tells the later steps whether
 * they belong to the current face. With inference_increment set the component runs on every fifth
 * frame, and in between areTimeRequirementsMet fills the record itself. The scores live in the
 * task, so one face's steps must finish before the next addData.
 */
#include "engine/KVImageQualityTask.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/KVTaskUtils.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

namespace {
// Pose bounds in degrees: full score up to the lower bound, none from the upper bound on.
constexpr float kYawLow = 35.0f, kYawHigh = 45.0f;
constexpr float kPitchLow = 5.0f, kPitchHigh = 15.0f;

// A group of landmarks that passes or fails as a whole: once min_visible_share of its points are
// seen, its full weight counts.
struct Region {
    const char* name;
    int first;  // landmark indices first..last of the 68-point set
    int last;
    float min_visible_share;
    float weight;
};
// The ranges cover 0 to 67 without overlap and the weights add up to 11. Losing only the mouth
// leaves 8/11 = 0.73, just under the 0.75 that imho_score asks for its 0.6.
constexpr std::array<Region, 7> kRegions = {{
    {"Jawline", 0, 16, 0.5f, 1.0f},
    {"Left Brow", 22, 26, 0.5f, 1.0f},
    {"Right Brow", 17, 21, 0.5f, 1.0f},
    {"Left Eye", 42, 47, 0.75f, 2.0f},
    {"Right Eye", 36, 41, 0.75f, 2.0f},
    {"Nose", 27, 35, 0.5f, 1.0f},
    {"Mouth", 48, 67, 0.75f, 3.0f},
}};
}  // namespace

// Created here and not in init, because reset uses the component without a null check.
KVImageQualityTask::KVImageQualityTask() : component_(std::make_unique<KVImageQualityAPI>()) {}

int KVImageQualityTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVImageQualityTask::reset() { component_->reset(); }

bool KVImageQualityTask::areDataRequirementsMet(SDKFaceData&, SDKFaceData&) { return true; }

float KVImageQualityTask::frontal_pose_score(float yaw, float pitch) {
    const float ey = (std::abs(yaw) - kYawLow) / (kYawHigh - kYawLow);
    const float ep = (std::abs(pitch) - kPitchLow) / (kPitchHigh - kPitchLow);
    if (!(ey < 1.0f) || !(ep < 1.0f)) return 0.0f;  // also for NaN
    const float cy = ey < 0.0f ? 0.0f : ey * ey * ey;
    const float cp = ep < 0.0f ? 0.0f : ep * ep * ep;
    // With one angle close to its upper bound and the other at rest, l only reaches about 0.79 and
    // the score about 0.21. The drop to 0 at the bound comes from the check above.
    const float l = std::pow((cy + cp) * 0.5f, 0.33333334f);
    return 1.0f - std::min(l, 1.0f);
}

float KVImageQualityTask::compute_occlusion_score(SDKFaceData& cur) const {
    const std::vector<bool>& visible = cur.face_points.visibility_68;
    float score = 0.0f;
    if (visible.size() == 68) {
        float passed = 0.0f, total = 0.0f;
        for (const Region& r : kRegions) {
            int seen = 0;
            for (int i = r.first; i <= r.last; ++i) seen += visible[i] ? 1 : 0;
            const float share = static_cast<float>(seen) / static_cast<float>(r.last - r.first + 1);
            // The limit is inclusive: the mouth passes with 15 of 20 points, an eye needs 5 of 6,
            // and the jawline 9 of 17.
            if (r.min_visible_share <= share) passed += r.weight;
            total += r.weight;
        }
        score = passed / total;
    }
    cur.imho_visibility_score = score;
    return score;
}

float KVImageQualityTask::imho_score(float frontal, float visibility, bool acceptable) {
    // The vetoes come first, then the best grade, then the lesser ones. The exact comparisons work
    // because frontal_pose_score returns exactly 0 or 1 outside its sloping range.
    if (frontal == 0.0f) return 0.0f;
    if (visibility <= 0.35f) return 0.0f;
    if (frontal == 1.0f && visibility >= 0.9f && acceptable) return 1.0f;
    if (frontal >= 0.15f && visibility >= 0.75f && acceptable) return 0.6f;
    return 0.3f;
}

int KVImageQualityTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) {
    if (cur.detection_valid) {
        // Clamping first leaves no negative corner and no side below 1; saturate_cast then caps
        // large values at 65535 where a plain cast would wrap.
        const KVBoundingBox b = clampFaceBox(cur.detection_box);
        component_->set_face_coordinates(cv::saturate_cast<uint16_t>(b.x), cv::saturate_cast<uint16_t>(b.y),
                                         cv::saturate_cast<uint16_t>(b.width), cv::saturate_cast<uint16_t>(b.height));
    }
    // Cleared before the checks, so that scores of an earlier face are not taken for this one when
    // points or orientation are missing.
    computed_ = false;
    if (cur.face_points.valid) {
        component_->set_face_points(cur.face_points.x_68, cur.face_points.y_68);
        if (cur.face_orientation.valid) {
            frontal_ = frontal_pose_score(cur.face_orientation.yaw, cur.face_orientation.pitch);
            visibility_ = compute_occlusion_score(cur);
            cur.imho_frontal_pose_score = frontal_;
            cur.imho_visibility_score = visibility_;
            computed_ = true;
        }
    }
    return 0;
}

bool KVImageQualityTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    // Without a context or the increment setting every frame is computed; otherwise frames 0, 5,
    // 10 and so on.
    if (ctx == nullptr || !ctx->inference_increment || ctx->frame % 5 == 0) return true;
    cur.image_quality = prev.image_quality;
    if (computed_) {
        // This frame's pose and visibility with the last verdict on the image.
        imho_ = ruleScore();
        cur.imho_valid = true;
        cur.imho_score = imho_;
        cur.imho_frontal_pose_score = frontal_;
        cur.imho_visibility_score = visibility_;
        cur.emotion_zone_confidence = imho_;
    } else {
        cur.imho_valid = false;
        cur.imho_score = cur.imho_frontal_pose_score = cur.imho_visibility_score = 0.0f;
        cur.emotion_zone_confidence = 0.0f;
    }
    return false;
}

int KVImageQualityTask::run(cv::Mat& image) {
    if (image.empty()) {
        component_->get_predictions(last_);
        return KV_FAILURE;
    }
    if (image.type() != CV_8UC3) {
        KV_ERROR(tag_, "image quality needs a 3-channel 8-bit frame");
        return KV_FAILURE;
    }
    // The component gets no row stride, so padded rows are packed by a clone, and frame keeps that
    // clone alive during the call.
    cv::Mat frame = image.isContinuous() ? image : image.clone();
    const int code = component_->run(static_cast<uint16_t>(frame.cols), static_cast<uint16_t>(frame.rows), frame.data);
    component_->get_predictions(last_);
    if (code != 0) return code;
    // Has to follow get_predictions, since ruleScore reads the acceptable flag from last_.
    if (computed_) imho_ = ruleScore();
    return 0;
}

int KVImageQualityTask::getPredictions(SDKFaceData& cur) {
    component_->get_predictions(last_);
    cur.image_quality = last_;
    cur.imho_valid = computed_;
    cur.imho_frontal_pose_score = frontal_;
    cur.imho_visibility_score = visibility_;
    cur.imho_score = imho_;
    cur.emotion_zone_confidence = imho_;
    return 0;
}

void KVImageQualityTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    // The component draws on packed BGR pixels.
    if (channels == 3) component_->overlay(width, height, pixels, last_);
}

}  // namespace tvk
