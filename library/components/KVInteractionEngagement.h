#pragma once

#include <cstdint>
#include <deque>
#include <opencv2/core/mat.hpp>
#include <string>

#include "components/KVInteractionEngagementRecords.h"

namespace tvk {

// Engagement in [0, 1] from head orientation, gaze, distance and eye openness over a 25-sample
// window, smoothed, plus short boosts for a quick approach and for a sustained frontal look (with
// or without speaking). Angles in degrees, times in seconds.
class KVInteractionEngagement {
public:
    struct DataPoint {
        float head_pitch = 0.0f;
        float head_yaw = 0.0f;
        float gaze_pitch = 0.0f;
        float gaze_yaw = 0.0f;
        float eye_aspect_ratio = 0.0f;
    };
    static constexpr size_t kWindow = 25;

    void set_head_orientation(float pitch, float yaw, float roll);
    void set_head_depth(float depth);
    void set_gaze(float pitch, float yaw);
    void set_eye_aspect_ratio(float left, float right);
    void set_vvad_confidence(float confidence);
    void set_avad_confidence(float confidence);
    void run(float dt);
    void get_predictions(KVInteractionEngagementPredictions& out) const;
    void reset();
    void overlay(cv::Mat& image, float x, float y) const;

    static float calculate_normalized_deviation(float value, float low, float high);
    static float calculate_generalized_mean(float a, float b);
    static float score_ear(float ear);

    double approach_velocity() const { return velocity_; }
    float frontal_accumulator() const { return accumulator_; }

private:
    std::deque<DataPoint> window_;
    float head_pitch_ = 0.0f, head_yaw_ = 0.0f, head_roll_ = 0.0f, depth_ = 0.0f;
    float gaze_pitch_ = 0.0f, gaze_yaw_ = 0.0f, ear_left_ = 0.0f, ear_right_ = 0.0f;
    float vvad_ = 0.0f, avad_ = 0.0f;
    bool gaze_given_ = false, speaking_given_ = false;

    float smoothed_ = 0.0f;
    double velocity_ = 0.0;
    double previous_depth_ = -1.0;
    float approach_boost_ = 0.0f;
    float speaking_timer_ = -1.0f, facing_timer_ = -1.0f, dwell_timer_ = -1.0f;
    float accumulator_ = 0.0f;

    float head_score_ = 0.0f, gaze_score_ = 0.0f, proximity_score_ = 0.0f, eye_score_ = 0.0f;
    float speaking_boost_ = 0.0f, facing_boost_ = 0.0f, score_ = 0.0f;
};

}  // namespace tvk
