#pragma once

namespace tvk {

// Intention to interact. The record counts as valid when its window holds data (has_data).
struct KVInteractionEngagementPredictions {
    bool intent = false;                      // score >= 0.75
    float score = 0.0f;                       // [0, 1]
    float head_orientation_component = 0.0f;  // x 100
    float gaze_component = 0.0f;              // x 100
    float proximity_component = 0.0f;         // x 100
    float eye_openness_component = 0.0f;      // x 100
    float smoothed_base_score = 0.0f;         // [0, 1]
    float approach_boost = 0.0f;              // x 1000
    float speaking_boost = 0.0f;              // x 1000
    float facing_boost = 0.0f;                // x 1000
    float final_score = 0.0f;                 // the score again
    bool has_data = false;
};

}  // namespace tvk
