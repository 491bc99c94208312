#pragma once

namespace tvk {

// Gaze of one face. The ten numbers come first, in this order (angles in degrees).
struct KVGazePredictions {
    float yaw = 0.0f;
    float pitch = 0.0f;
    float mean_yaw = 0.0f;
    float mean_pitch = 0.0f;
    float vector_x = 0.0f;
    float vector_y = 0.0f;
    float vector_z = 0.0f;
    float mean_vector_x = 0.0f;
    float mean_vector_y = 0.0f;
    float mean_vector_z = 0.0f;
    bool left_eye_occluded = false;
    bool right_eye_occluded = false;
    bool left_eye_used = false;  // gaze from points 36-41; false means points 42-47
    bool head_pose_fallback = false;
    bool valid = false;
};

}  // namespace tvk
