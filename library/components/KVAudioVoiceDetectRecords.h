#pragma once

namespace tvk {

// Speech in the audio stream (one result for the whole frame, shared by every face).
struct KVAVADPredictions {
    bool speech = false;
    bool valid = false;
    float probability = 0.0f;
};

}  // namespace tvk
