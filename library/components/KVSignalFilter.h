#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>

namespace tvk {

// Selects the rule of a signal filter; any other value passes the input through unchanged.
enum KVSignalFilterType : int {
    KV_SIGNAL_FILTER_NONE = 1,
    KV_SIGNAL_FILTER_PERCENTILE = 2,       // removes a baseline learned from a lower percentile of the history
    KV_SIGNAL_FILTER_VALENCE_AROUSAL = 3,  // rescales and smooths a valence-like signal
};

// A filter for one per-frame scalar signal (the internal class behind KVSignalFilterAPI).
class KVSignalFilter {
public:
    KVSignalFilter(KVSignalFilterType type, std::string name);

    void feed_input_value(float x);
    float fetch_output_value() const { return output_; }
    float fetch_ada_scaled_value() const { return ada_scaled_; }

    // Targets are fractions of the history; a value outside [0, 1] (or NaN) is refused with a
    // message and the setting stays as it was. Returns 0 when taken, 1 when refused.
    int set_percentile_target(float target);
    int set_percentile_target_affect(float target);
    void set_max_history_length(size_t length) { max_history_ = length; }

    KVSignalFilterType get_type() const { return type_; }
    std::string get_name() const { return name_; }
    void reset();

    // State read by tests.
    const std::deque<float>& sorted_history() const { return history_; }
    size_t smoothing_window_size() const { return window_.size(); }
    float percentile_target() const { return percentile_target_; }
    float percentile_target_affect() const { return affect_target_; }

private:
    void apply_filter_percentile(float x);
    void apply_filter_percentile_va_alt(float x);

    const char* tag_ = "KV.SignalFilter";
    KVSignalFilterType type_ = KV_SIGNAL_FILTER_NONE;
    std::string name_ = "NONE";
    std::deque<float> history_;  // every raw input since the last reset, ascending
    size_t max_history_ = std::numeric_limits<size_t>::max();
    float last_input_ = std::numeric_limits<float>::infinity();
    float output_ = std::numeric_limits<float>::infinity();
    float ada_scaled_ = 0.0f;
    float percentile_target_ = 0.2f;
    float affect_target_ = 0.8f;
    float positive_max_ = 1.0f;
    float negative_max_ = 1.0f;
    float positive_min_ = 0.0f;
    float negative_min_ = 0.0f;
    std::deque<float> window_;  // smoothing window, oldest first
    uint32_t window_length_ = 5;
    std::deque<float> negatives_;  // negative rescaled values, oldest first
};

}  // namespace tvk
