#pragma once

#include <string>
#include <vector>

namespace tvk {

// Action-unit intensities, one entry per class in the three parallel lists.
struct KVActionUnitPredictions {
    std::vector<std::string> class_names;
    std::vector<float> values;            // each in [0, 5]
    std::vector<float> unclamped_values;  // before clamping (the published record keeps the raw values here)
    bool valid = false;
};

}  // namespace tvk
