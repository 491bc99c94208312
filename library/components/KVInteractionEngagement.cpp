/*
 * Turns the latest head, gaze, depth, eye and speech inputs into one engagement score per run. The
 * setters only store values; run averages them over the window, weighs four component scores into
 * a base, lets a smoothed value follow that base and adds the three boosts. Gaze and speech
 * confidence count as given for one run only and must be set again before the next, while other
 * inputs keep their last value. The smoothing, window and accumulator advance per call, whereas
 * the timers and the approach decay follow dt.
 */
#include "components/KVInteractionEngagement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "components/KVConfusion.h"

namespace tvk {

void KVInteractionEngagement::set_head_orientation(float pitch, float yaw, float roll) {
    head_pitch_ = pitch;
    head_yaw_ = yaw;
    head_roll_ = roll;
}
void KVInteractionEngagement::set_head_depth(float depth) { depth_ = depth; }
void KVInteractionEngagement::set_gaze(float pitch, float yaw) {
    gaze_pitch_ = pitch;
    gaze_yaw_ = yaw;
    gaze_given_ = true;
}
void KVInteractionEngagement::set_eye_aspect_ratio(float left, float right) {
    ear_left_ = left;
    ear_right_ = right;
}
void KVInteractionEngagement::set_vvad_confidence(float confidence) {
    vvad_ = confidence;
    speaking_given_ = true;
}
void KVInteractionEngagement::set_avad_confidence(float confidence) { avad_ = confidence; }

// Works on the absolute value, so left and right or up and down count alike. With low 8 and high
// 20, both 14 and -14 give 0.5.
float KVInteractionEngagement::calculate_normalized_deviation(float value, float low, float high) {
    const float a = std::fabs(value);
    if (a <= low) return 0.0f;
    if (a >= high) return 1.0f;
    return (a - low) / (high - low);
}

// Cubic mean, which leans towards the larger deviation: 1 and 0 give about 0.79 instead of 0.5.
// Inputs must not be negative, since pow yields NaN for a negative base with this exponent.
float KVInteractionEngagement::calculate_generalized_mean(float a, float b) {
    return std::pow((a * a * a + b * b * b) / 2.0f, 1.0f / 3.0f);
}

// Zero, the value before any ratio is set, scores a neutral 0.5. The full score has a ramp on both
// sides: 0.175 and 0.375 each give about 0.5.
float KVInteractionEngagement::score_ear(float e) {
    if (e <= 0.0f) return 0.5f;
    if (e >= 0.2f && e <= 0.35f) return 1.0f;
    if (e > 0.15f && e < 0.2f) return (e - 0.15f) / (0.2f - 0.15f);
    if (e > 0.35f && e < 0.4f) return 1.0f - (e - 0.35f) / (0.4f - 0.35f);
    return 0.1f;
}

void KVInteractionEngagement::run(float dt) {
    // Pushing before averaging keeps the window non-empty, so the division by n is never by zero.
    window_.push_back({head_pitch_, head_yaw_, gaze_pitch_, gaze_yaw_, (ear_left_ + ear_right_) / 2.0f});
    while (window_.size() > kWindow) window_.pop_front();
    DataPoint mean;
    for (const DataPoint& p : window_) {
        mean.head_pitch += p.head_pitch;
        mean.head_yaw += p.head_yaw;
        mean.gaze_pitch += p.gaze_pitch;
        mean.gaze_yaw += p.gaze_yaw;
        mean.eye_aspect_ratio += p.eye_aspect_ratio;
    }
    const float n = static_cast<float>(window_.size());
    mean.head_pitch /= n;
    mean.head_yaw /= n;
    mean.gaze_pitch /= n;
    mean.gaze_yaw /= n;
    mean.eye_aspect_ratio /= n;

    const float p = calculate_normalized_deviation(mean.head_pitch, 8.0f, 20.0f);
    // The 6 degree shift moves the centre of the full score: mean yaw from -4 to 16 costs nothing.
    const float y = calculate_normalized_deviation(mean.head_yaw - 6.0f, 10.0f, 25.0f);
    head_score_ = 1.0f - std::clamp(calculate_generalized_mean(p, y), 0.0f, 1.0f);
    if (gaze_given_) {
        const float gp = calculate_normalized_deviation(mean.gaze_pitch, 5.0f, 15.0f);
        const float gy = calculate_normalized_deviation(mean.gaze_yaw, 5.0f, 30.0f);
        gaze_score_ = 1.0f - std::clamp(calculate_generalized_mean(gp, gy), 0.0f, 1.0f);
    } else {
        // Older gaze samples are still in the window but are ignored here, which limits the base
        // to 0.65 for this run.
        gaze_score_ = 0.0f;
    }
    // Full score at a depth of 50 or less, none from 300 on; 175 gives 0.5.
    proximity_score_ = std::clamp((300.0f - depth_) / 250.0f, 0.0f, 1.0f);
    eye_score_ = score_ear(mean.eye_aspect_ratio);

    // The weights add up to 1, so the base stays within 0 and 1 like its parts.
    const float base = 0.35f * gaze_score_ + 0.45f * head_score_ + 0.15f * proximity_score_ + 0.05f * eye_score_;
    // Rises twice as fast as it falls: from 0 towards a base of 1 it reaches 0.1, then 0.19.
    const float rate = smoothed_ <= base ? 0.1f : 0.05f;
    smoothed_ += rate * (base - smoothed_);

    // A repeated timestamp gives no time step: the velocity is kept and the depth change is measured
    // against the next positive step instead of being divided by zero.
    const bool step = dt > 0.0f && std::isfinite(dt);
    if (step) {
        // Positive when the depth shrinks. Going from 100 to 90 in 0.1 s adds 10 to 0.9 times the
        // old velocity. The initial depth of -1 means there is nothing to compare with yet, so the
        // first step adds 0.
        const double term = previous_depth_ > 0.0
                                ? (previous_depth_ - static_cast<double>(depth_)) / dt * static_cast<double>(0.1f)
                                : 0.0;
        velocity_ = static_cast<double>(0.9f) * velocity_ + term;
        previous_depth_ = depth_;
    }
    const float elapsed = step ? dt : 0.0f;

    if (velocity_ > 20.0) {
        approach_boost_ = 0.1f;
    } else {
        approach_boost_ *= std::exp(-0.5f * elapsed);
        if (approach_boost_ < 0.001f) approach_boost_ = 0.0f;
    }

    float f = 0.0f;
    // Tests the current inputs, not the window means, so one glance away restarts the dwell. The
    // first frontal run only sets the timer to 0; time counts from the next one.
    if (std::fabs(head_yaw_) <= 15.0f && std::fabs(gaze_yaw_) <= 15.0f && std::fabs(gaze_pitch_) <= 12.0f &&
        std::fabs(head_pitch_) <= 12.0f) {
        dwell_timer_ = dwell_timer_ < 0.0f ? 0.0f : dwell_timer_ + elapsed;
        if (dwell_timer_ >= 0.75f) f = 0.25f;
    } else {
        dwell_timer_ = -1.0f;
    }
    // A steady 0.25 drives this towards 1; starting at 0, it passes 0.9 on the ninth such run in a
    // row.
    accumulator_ = 0.75f * accumulator_ + f;

    // The timer is set back to 0 on each run above the limit, so the boost holds its peak and
    // fades only after the look ends. Speaking cancels the facing boost, but a speaking boost
    // already running fades out beside a new facing one.
    if (accumulator_ > 0.9f) {
        if (!speaking_given_ || vvad_ <= 0.5f) {
            facing_timer_ = 0.0f;
        } else {
            speaking_timer_ = 0.0f;
            facing_timer_ = -1.0f;
        }
    }

    speaking_boost_ = 0.0f;
    if (speaking_timer_ >= 0.0f) {
        // Taken before the timer advances, so a fresh start gets the full 0.15. It drops below the
        // cut-off after about 5 s, and -1 then marks the timer as off.
        speaking_boost_ = 0.15f * std::exp(-speaking_timer_);
        speaking_timer_ += elapsed;
        if (speaking_boost_ < 0.001f) speaking_timer_ = -1.0f;
    }
    facing_boost_ = 0.0f;
    if (facing_timer_ >= 0.0f) {
        facing_boost_ = 0.1f * std::exp(-facing_timer_ / 1.5f);
        facing_timer_ += elapsed;
        if (facing_boost_ < 0.001f) facing_timer_ = -1.0f;
    }

    score_ = std::clamp(smoothed_ + approach_boost_ + speaking_boost_ + facing_boost_, 0.0f, 1.0f);
    gaze_given_ = false;
    speaking_given_ = false;
}

// Components are scaled to percent but boosts by 1000, so a full approach boost of 0.1 reads as
// 100.
void KVInteractionEngagement::get_predictions(KVInteractionEngagementPredictions& out) const {
    out.intent = score_ >= 0.75f;
    out.score = score_;
    out.head_orientation_component = head_score_ * 100.0f;
    out.gaze_component = gaze_score_ * 100.0f;
    out.proximity_component = proximity_score_ * 100.0f;
    out.eye_openness_component = eye_score_ * 100.0f;
    out.smoothed_base_score = smoothed_;
    out.approach_boost = approach_boost_ * 1000.0f;
    out.speaking_boost = speaking_boost_ * 1000.0f;
    out.facing_boost = facing_boost_ * 1000.0f;
    out.final_score = score_;
    out.has_data = !window_.empty();
}

// Assigning a fresh object also clears the stored inputs and the window, and covers fields added
// later.
void KVInteractionEngagement::reset() { *this = KVInteractionEngagement(); }

void KVInteractionEngagement::overlay(cv::Mat& image, float x, float y) const {
    if (image.empty()) return;
    char line[64];
    std::snprintf(line, sizeof line, "Engagement: %f%%", static_cast<double>(score_) * 100.0);
    const cv::Scalar green(0, 255, 0, 255);
    overlay_text(image, line, cv::Point(static_cast<int>(x), static_cast<int>(y)), green);
    overlay_text(image, score_ >= 0.75f ? "Intent to Engage: YES" : "Intent to Engage: NO",
                 cv::Point(static_cast<int>(x), static_cast<int>(y) + 30), green);
}

}  // namespace tvk
