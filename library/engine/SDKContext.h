#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "components/KVUserReidentificationRecords.h"

namespace tvk {

// Settings shared by the engine and every task (one per engine; tasks keep a pointer to it).
struct SDKContext {
    // One enrolled neutral face, stored under its persistent face id.
    struct KVNeutralData {
        KVUserReidentificationFeatureData features{};
        std::vector<float> action_units;  // neutral intensities in action-unit class order
        std::string user_facing_name;
    };

    uint64_t frame = 0;
    uint64_t max_faces = 5;
    uint32_t nthreads = 0;  // 0 means 1
    bool inference_increment = true;
    std::string object_mappings_path;
    std::array<std::optional<float>, 6> camera_transform{};
    uint16_t min_face_diagonal = 0;  // pixels; 0: not set
    std::array<std::optional<float>, 2> look_ahead_angles{};
    std::optional<float> neutral_valence;
    std::optional<float> neutral_arousal;
    int32_t reid_max_angle = 15;  // degrees
    int32_t reid_stable_frames = 5;
    int32_t reid_agree_frames = 20;
    uint64_t reid_update_interval = 75;  // frames
    std::unordered_map<std::string, KVNeutralData> neutral_data;

    // The thread count handed to components (0 means 1).
    uint16_t component_threads() const { return nthreads == 0 ? 1 : static_cast<uint16_t>(nthreads); }
};

}  // namespace tvk
