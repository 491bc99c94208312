#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvk {

// Pixel layout of an image handed to the library: 8 bits per channel, rows top
// to bottom, tightly packed (row stride = width x bytes per pixel). Alpha is
// ignored on input.
enum QuorinImageType : std::int32_t {
    BGR = 1001,   // 3 bytes per pixel
    RGB = 1002,   // 3 bytes per pixel
    BGRA = 1003,  // 4 bytes per pixel
    RGBA = 1004,  // 4 bytes per pixel
    GRAY = 1005,  // 1 byte per pixel
};

// The records below cross the library's boundary. Their field order is part of
// the interface (callers are compiled against it): append nothing in between,
// reorder nothing. Each group's values mean something only while its valid
// flag is set; otherwise they keep the defaults given here.

// Identity of a face. When the face is matched to no identity the whole group
// is {0, 0, false, "", ""}.
struct QuorinFaceID {
    std::int32_t current = 0;        // index of the matched identity, 1 or more when matched
    std::int32_t count = 0;          // number of identities currently known
    bool valid = false;              // current is 1 or more
    std::string name;                // user-facing name of the matched identity, if it has one
    std::string persistent_face_id;  // persistent id of the matched identity, if it has one
};

// Landmarks in image pixels (68 points), index-aligned.
struct QuorinLandmarks {
    std::vector<float> x;
    std::vector<float> y;
    std::vector<bool> visibility;
    bool valid = false;
};

// Action units in the model's class order (for example "AU01"), index-aligned.
struct QuorinActionUnits {
    std::vector<std::string> names;
    std::vector<float> values;  // filtered intensities
    float confidence = 0.0f;    // always 0
    bool valid = false;
};

// Emotion zones: every label with its probability, and the winning zone.
struct QuorinEmotionZones {
    std::vector<std::string> labels;
    std::vector<float> probabilities;
    std::string current = "Unknown";  // "Unknown" whenever the group is not valid
    float confidence = 0.0f;
    bool valid = false;
};

// Everything the library reports for one tracked face in one frame.
struct QuorinPredictions {
    QuorinFaceID face_id;

    // Face box in image pixels; valid only for a box at least 1 x 1.
    std::int32_t detection_x = 0;
    std::int32_t detection_y = 0;
    std::int32_t detection_width = 0;
    std::int32_t detection_height = 0;
    bool detection_valid = false;

    // Landmark-group visibility, valid together with the landmarks.
    bool visibility_mouth = false;
    bool visibility_nose = false;
    bool visibility_left_eye = false;
    bool visibility_right_eye = false;
    bool visibility_valid = false;

    QuorinLandmarks landmarks;

    // Head angles in degrees.
    float head_yaw = 0.0f;
    float head_pitch = 0.0f;
    float head_roll = 0.0f;
    bool head_angles_valid = false;

    // Head position.
    float head_x = 0.0f;
    float head_y = 0.0f;
    float head_z = 0.0f;
    bool head_position_valid = false;

    // Gaze.
    float gaze_angle_yaw = 0.0f;
    float gaze_angle_pitch = 0.0f;
    float gaze_angle_mean_yaw = 0.0f;
    float gaze_angle_mean_pitch = 0.0f;
    float gaze_vector_x = 0.0f;
    float gaze_vector_y = 0.0f;
    float gaze_vector_z = 0.0f;
    float gaze_vector_mean_x = 0.0f;
    float gaze_vector_mean_y = 0.0f;
    float gaze_vector_mean_z = 0.0f;
    bool gaze_left_eye_occluded = false;
    bool gaze_right_eye_occluded = false;
    bool gaze_left_eye_tracked = false;
    bool gaze_right_eye_tracked = false;  // the negation of gaze_left_eye_tracked
    bool gaze_head_pose_fallback = false;
    bool gaze_valid = false;

    QuorinActionUnits action_units;

    // Affect, each from -1 to 1; the confidences are the face's image-quality score.
    float valence = 0.0f;
    float arousal = 0.0f;
    float dominance = 0.0f;
    float valence_confidence = 0.0f;
    float arousal_confidence = 0.0f;
    float dominance_confidence = 0.0f;
    bool affect_valid = false;

    // Image quality.
    bool image_quality_blurry = false;
    bool image_quality_acceptable = false;
    bool image_quality_too_dark = false;
    bool image_quality_too_bright = false;
    bool image_quality_nir = false;
    bool image_quality_valid = false;

    QuorinEmotionZones emotion_zones;

    // Visual voice activity (talking, from lip movement).
    bool vvad_state = false;
    float vvad_confidence = 0.0f;
    bool vvad_valid = false;

    // Audio voice activity: one result for the whole frame, the same in every face's record.
    bool avad_state = false;
    float avad_probability = 0.0f;
    bool avad_valid = false;

    // Attention to the areas of interest.
    std::string attention_looked_object;
    bool attention_looking_ahead = false;
    bool attention_valid = false;
    float attention_gaze_origin_x = 0.0f;
    float attention_gaze_origin_y = 0.0f;
    float attention_gaze_origin_z = 0.0f;
    float attention_gaze_vector_x = 0.0f;
    float attention_gaze_vector_y = 0.0f;
    float attention_gaze_vector_z = 0.0f;
    float attention_intersection_x = 0.0f;
    float attention_intersection_y = 0.0f;

    // Confusion.
    float confusion_score = 0.0f;
    bool confusion_valid = false;

    // Interaction engagement.
    bool engagement_intention = false;
    float engagement_score = 0.0f;
    bool engagement_valid = false;
};

}  // namespace tvk
