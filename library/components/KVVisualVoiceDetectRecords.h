#pragma once

namespace tvk {

// Talking judged from lip movement.
struct KVVisualVoiceDetectPredictions {
    bool talking = false;
    float confidence = 0.0f;
    bool valid = false;
};

}  // namespace tvk
