/*
 * Turns a history of valence and arousal readings into one signed score. Each reading is stored as
 * a deviation from the neutral reference in force when it arrives, so that reference must be set
 * before feeding. Running the calculation takes the sign from the majority of valid valences and
 * the size from ramp-weighted means; the result can then be fetched until the next run or reset.
 */
#include "components/KVMood.h"

#include <algorithm>
#include <cmath>

#include "runtime/KVLog.h"

namespace tvk {

void KVMood::set_neutral_valence_arousal(float valence, float arousal) {
    neutral_valence_ = valence;
    neutral_arousal_ = arousal;
}

void KVMood::set_parameters(float valence_weight, float arousal_weight, float starting_weight, float ramp_fraction) {
    valence_weight_ = valence_weight;
    arousal_weight_ = arousal_weight;
    starting_weight_ = starting_weight;
    ramp_fraction_ = ramp_fraction;
}

void KVMood::set_affect_data(const float& valence, const float& arousal, const bool& valid) {
    const float dv = std::clamp(valence - neutral_valence_, -1.0f, 1.0f);
    const float da = std::clamp(arousal - neutral_arousal_, -1.0f, 1.0f);
    valence_.push_back(dv);
    arousal_.push_back(da);
    // Invalid readings are stored too: they hold their place in the ramp but stay out of the
    // counts and sums.
    validity_.push_back(valid);
    ++entries_;
    if (valid) {
        ++valid_entries_;
        if (dv > 0.0f) ++positive_;
        if (dv < 0.0f) ++negative_;
    }
}

int KVMood::run() {
    // Cleared first so that a failed run cannot leave an earlier score available.
    valid_ = false;
    if (valence_.size() != arousal_.size() || valence_.size() != validity_.size()) {
        KV_ERROR(tag_.c_str(), "AFFECT HISTORY LENGTH MISMATCH");
        return 1;
    }
    if (valence_.empty()) {
        KV_ERROR(tag_.c_str(), "EMPTY AFFECT HISTORY");
        return 1;
    }
    if (valid_entries_ == 0) {
        KV_ERROR(tag_.c_str(), "NO VALID ENTRIES IN AFFECT HISTORY");
        return 1;
    }
    // Also catches a history whose valid valences all equal the neutral value (0 == 0).
    if (positive_ == negative_) {
        KV_ERROR(tag_.c_str(), "UNABLE TO RESOLVE MOOD POLARITY");
        return 1;
    }
    polarity_ = positive_ > negative_ ? 1 : -1;

    const size_t n = valence_.size();
    // With the default 0.3, ten entries give r = 3 and weights 0.25, 0.5, 0.75, then 1; three
    // entries give r = 0 and fail.
    const auto r = static_cast<size_t>(std::trunc(ramp_fraction_ * static_cast<float>(n)));
    if (r == 0) {
        KV_ERROR(tag_.c_str(), "UNSUFFICIENT AMOUNT OF DATA TO CALCULATE MOOD SCORE");
        return 1;
    }
    weights_.assign(n, 1.0f);
    for (size_t i = 0; i < r; ++i)
        weights_[i] = starting_weight_ + static_cast<float>(i) * (1.0f - starting_weight_) / static_cast<float>(r);

    float sv = 0.0f, sa = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if (!validity_[i]) continue;
        sv += weights_[i] * valence_[i];
        sa += weights_[i] * arousal_[i];
    }
    const float count = static_cast<float>(valid_entries_);
    score_ = static_cast<float>(polarity_) * 0.5f *
             (std::fabs(valence_weight_ * sv / count) + std::fabs(arousal_weight_ * sa / count));
    valid_ = true;
    return 0;
}

void KVMood::get_predictions(KVMoodData& out) const {
    // Without a result the caller's record is left untouched, its valid flag included.
    if (!valid_) return;
    out.mood = score_;
    out.valid = true;
}

void KVMood::reset() {
    valid_ = false;
    score_ = 0.0f;
    entries_ = valid_entries_ = positive_ = negative_ = 0;
    polarity_ = 0;
    valence_.clear();
    arousal_.clear();
    validity_.clear();
    weights_.clear();
    neutral_valence_ = 0.0f;
    neutral_arousal_ = 0.0f;
}

}  // namespace tvk
