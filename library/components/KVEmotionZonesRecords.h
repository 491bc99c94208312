#pragma once

#include <string>
#include <vector>

namespace tvk {

// Emotion zones of the valence-arousal plane: one value in [0, 1] per zone label, in map order.
struct KVEmotionZonesData {
    std::vector<std::string> labels;
    std::vector<float> values;
    std::string current_label;
    bool valid = false;
};

}  // namespace tvk
