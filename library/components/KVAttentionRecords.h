#pragma once

#include <string>

namespace tvk {

// Where a face looks among the areas of interest (world frame: X forward, Y right, Z up).
struct KVAttentionPredictions {
    bool valid = false;
    bool looking_ahead = false;
    std::string looked_at_area = "Unknown";
    int region_number = 0;
    float gaze_origin_x = 0.0f;
    float gaze_origin_y = 0.0f;
    float gaze_origin_z = 0.0f;
    float gaze_direction_x = 0.0f;
    float gaze_direction_y = 0.0f;
    float gaze_direction_z = 0.0f;
    float intersection_x = 0.0f;  // world Y of the hit
    float intersection_y = 0.0f;  // world Z of the hit
};

}  // namespace tvk
