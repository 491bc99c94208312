#pragma once

#include <vector>

namespace tvk {

// Landmarks of one tracked face. The 66-point set is the 68-point layout without the inner mouth
// corners 60 and 64. Occlusion scores grow as a point becomes less visible.
struct KVFacePoints {
    std::vector<float> x_66;
    std::vector<float> y_66;
    std::vector<float> occlusion_66;
    std::vector<bool> visibility_66;
    std::vector<float> x_68;
    std::vector<float> y_68;
    std::vector<float> occlusion_68;
    std::vector<bool> visibility_68;
    bool mouth_visible = false;
    bool nose_visible = false;
    bool left_eye_visible = false;
    bool right_eye_visible = false;
    bool valid = false;
};

// Head angles in degrees: from the head-pose estimator, then from the 3-D shape fit.
struct KVFaceOrientation {
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
    float fit_yaw = 0.0f;
    float fit_pitch = 0.0f;
    float fit_roll = 0.0f;
    bool valid = false;
};

struct KVFacePosition {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool valid = false;
};

}  // namespace tvk
