#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/KVMoodRecords.h"

namespace tvk {

// A signed mood score from a face's valence and arousal history: the sign is the majority sign of
// the valid valences, the size a weighted mean of valence and arousal relative to a neutral
// reference, with the earliest readings ramping up from the starting weight.
class KVMood {
public:
    void set_neutral_valence_arousal(float valence, float arousal);
    void set_parameters(float valence_weight, float arousal_weight, float starting_weight, float ramp_fraction);
    void set_affect_data(const float& valence, const float& arousal, const bool& valid);
    int run();
    void get_predictions(KVMoodData& out) const;
    void reset();

    const std::vector<float>& valence_history() const { return valence_; }
    const std::vector<float>& weights() const { return weights_; }

private:
    std::string tag_ = "KV.Mood";
    bool valid_ = false;
    float score_ = 0.0f;
    float valence_weight_ = 0.7f, arousal_weight_ = 0.3f, starting_weight_ = 0.25f, ramp_fraction_ = 0.3f;
    float neutral_valence_ = 0.0f, neutral_arousal_ = 0.0f;
    uint64_t entries_ = 0, valid_entries_ = 0, positive_ = 0, negative_ = 0;
    int16_t polarity_ = 0;
    std::vector<float> valence_, arousal_;
    std::vector<bool> validity_;
    std::vector<float> weights_;
};

}  // namespace tvk
