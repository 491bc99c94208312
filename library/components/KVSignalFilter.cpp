/*
 * Filters one scalar per call by the rule its type selects. Every input first enters a sorted
 * history. The percentile rule reads its baseline from there, while the valence-arousal rule
 * rescales by the largest magnitudes seen, may subtract a baseline drawn from its own list of
 * negatives, and averages over a short window. Both learn as they go, so results depend on input
 * order since the last reset.
 */
#include "components/KVSignalFilter.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "runtime/KVLog.h"

namespace tvk {

namespace {
// Both the cap on the percentile output and the scale that shrinks the baseline correction.
constexpr float kMaxIntensity = 5.0f;

bool fraction(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN
}  // namespace

KVSignalFilter::KVSignalFilter(KVSignalFilterType type, std::string name) : type_(type), name_(std::move(name)) {}

int KVSignalFilter::set_percentile_target(float target) {
    if (!fraction(target)) {
        KV_ERROR(tag_, "PERCENTILE TARGET %f OF %s OUTSIDE [0, 1], KEEPING %f", static_cast<double>(target),
                 name_.c_str(), static_cast<double>(percentile_target_));
        return 1;
    }
    percentile_target_ = target;
    return 0;
}

int KVSignalFilter::set_percentile_target_affect(float target) {
    if (!fraction(target)) {
        KV_ERROR(tag_, "AFFECT PERCENTILE TARGET %f OF %s OUTSIDE [0, 1], KEEPING %f", static_cast<double>(target),
                 name_.c_str(), static_cast<double>(affect_target_));
        return 1;
    }
    affect_target_ = target;
    return 0;
}

// Targets and the history limit are settings and survive.
void KVSignalFilter::reset() {
    history_.clear();
    window_.clear();
    negatives_.clear();
    positive_max_ = 1.0f;
    negative_max_ = 1.0f;
    positive_min_ = 0.0f;
    negative_min_ = 0.0f;
}

void KVSignalFilter::feed_input_value(float x) {
    last_input_ = x;
    // Binary search for the first value not less than x: equal values go before their equals.
    history_.insert(std::lower_bound(history_.begin(), history_.end(), x), x);
    if (history_.size() > max_history_) history_.pop_front();  // the smallest value, one per input

    switch (type_) {
        case KV_SIGNAL_FILTER_PERCENTILE: apply_filter_percentile(x); break;
        case KV_SIGNAL_FILTER_VALENCE_AROUSAL: apply_filter_percentile_va_alt(x); break;
        default: output_ = x; break;
    }
}

void KVSignalFilter::apply_filter_percentile(float x) {
    const float q = percentile_target_;
    const size_t n = history_.size();
    bool corrected = false;
    if (q != 0.0f) {
        const double reciprocal = std::trunc(1.0f / q);  // in single precision, then truncated
        // The history must be long enough for the fraction to mean something: a target of 0.2
        // needs five inputs, and 0.5 needs the minimum of three.
        const double needed = reciprocal > 3.0 ? reciprocal : 3.0;
        if (static_cast<double>(n) >= needed) {
            // Interpolates between neighbours. With history 1, 1, 2, 3, 4 and q = 0.2 the position
            // is 0.8 and p = 1; an input of 4 loses 1 * (1 - 1/5) and gives 3.2.
            const float position = q * static_cast<float>(n - 1);
            const size_t k = static_cast<size_t>(std::trunc(position));
            const float f = position - static_cast<float>(k);
            const float p = k + 1 < n ? history_[k] * (1.0f - f) + f * history_[k + 1] : history_[k];
            // The range from the baseline up to the top of the scale is kept; the baseline itself goes.
            output_ = std::max(x - p * (1.0f - p / kMaxIntensity), 0.0f);
            corrected = true;
        }
    }
    if (!corrected) output_ = x < 0.0f ? 0.0f : x;
    if (output_ > kMaxIntensity) output_ = kMaxIntensity;
}

void KVSignalFilter::apply_filter_percentile_va_alt(float x) {
    // Maps [0, 1] to [-1, 1]. Exactly 0.5 becomes 0 and returns early, without entering the
    // smoothing window.
    const float r = 2.0f * x - 1.0f;
    last_input_ = output_ = ada_scaled_ = r;
    if (r == 0.0f) return;

    float b = 0.0f;
    if (r < 0.0f) {
        const float m = -r;
        // Each sign has its own scale, which starts at 1 and only widens until reset. An input of
        // 1.5 gives r = 2 and b = 1; a later input of 1 then gives 0.5.
        if (m > negative_max_) negative_max_ = m;
        b = -(m - negative_min_) / (negative_max_ - negative_min_);
    } else {
        if (r > positive_max_) positive_max_ = r;
        b = (r - positive_min_) / (positive_max_ - positive_min_);
    }
    last_input_ = b;

    float baseline = 0.0f;
    if (name_ == "VALENCE_FILTER") {
        if (b < 0.0f) {
            negatives_.push_back(b);
            if (negatives_.size() > max_history_) negatives_.pop_front();
        }
        const size_t c = negatives_.size();
        if (c > 0) {
            const size_t k = static_cast<size_t>(std::trunc(affect_target_ * static_cast<float>(c)));
            // A target of 1 makes k equal c, and the baseline stays 0. With negatives -0.9, -0.7,
            // -0.5, -0.3, -0.1 and target 0.8, k is 4 and the baseline -0.1, so b = -0.5 becomes
            // -0.4.
            if (k < c) {
                // Selected on a copy so that the history stays in arrival order for its oldest-first trimming.
                std::vector<float> ordered(negatives_.begin(), negatives_.end());
                std::nth_element(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(k), ordered.end());
                baseline = ordered[k];
            }
        }
    }

    const float v = std::clamp(b - baseline, -1.0f, 1.0f);
    last_input_ = output_ = ada_scaled_ = v;
    window_.push_back(v);
    if (window_.size() > window_length_) window_.pop_front();
    output_ = std::accumulate(window_.begin(), window_.end(), 0.0f) / static_cast<float>(window_.size());
    // Inputs v of 1, 0, 0 give 1, 0.5, 0.5, the last being (1 + 0.5 + 0) / 3.
    window_.back() = output_;  // later means average smoothed values
}

}  // namespace tvk
