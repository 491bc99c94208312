#pragma once

namespace tvk {

// Valence, arousal and dominance; every field is 0 while not valid.
struct KVAffectPredictions {
    float valence = 0.0f;  // [-1, 1]
    float arousal = 0.0f;
    float dominance = 0.0f;
    float unclamped_valence = 0.0f;
    float unclamped_arousal = 0.0f;
    float unclamped_dominance = 0.0f;
    bool valid = false;
};

}  // namespace tvk
