#pragma once

#include <memory>
#include <string>

#include "components/KVMoodRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVMood;

// Mood of one face from its valence and arousal history; computed on request by run.
class KV_EXPORT KVMoodAPI {
public:
    KVMoodAPI();
    ~KVMoodAPI();
    KVMoodAPI(const KVMoodAPI&) = delete;
    KVMoodAPI& operator=(const KVMoodAPI&) = delete;

    void set_neutral_valence_arousal(float valence, float arousal);
    void set_parameters(float valence_weight, float arousal_weight, float starting_weight, float ramp_fraction);
    void set_affect_data(const float& valence, const float& arousal, const bool& valid);
    int run();
    void get_predictions(KVMoodData& out);
    // Forgets the history and the neutral reference; the parameters stay.
    void reset();

private:
    std::string tag_ = "KV.MoodAPI";
    std::unique_ptr<KVMood> mood_;
};

}  // namespace tvk
