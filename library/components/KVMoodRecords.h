/*
 * Carries a mood score and whether it was computed.
 */
#pragma once

namespace tvk {

struct KVMoodData {
    float mood = 0.0f;
    bool valid = false;
};

}  // namespace tvk
