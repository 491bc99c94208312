#pragma once

namespace tvk {

struct KVConfusionPredictions {
    float score = 0.0f;  // at least 0
    bool valid = false;
};

}  // namespace tvk
