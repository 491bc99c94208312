#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "components/KVSignalFilter.h"
#include "runtime/KVExport.h"

namespace tvk {

// A filter for one per-frame scalar signal. Type 2 (percentile baseline) measures a signal against
// a lower percentile of its own history; type 3 (valence-arousal) rescales and smooths a signal
// given in [0, 1]; every other type passes the input through.
class KV_EXPORT KVSignalFilterAPI {
public:
    KVSignalFilterAPI(const KVSignalFilterType& type, const std::string& name);
    ~KVSignalFilterAPI();
    KVSignalFilterAPI(const KVSignalFilterAPI&) = delete;
    KVSignalFilterAPI& operator=(const KVSignalFilterAPI&) = delete;

    void feed_input_value(const float& x);
    // The last output; +infinity before the first input.
    float fetch_output_value();
    // The rescaled value of the valence-arousal filter before smoothing (0 for the other types).
    float fetch_ada_scaled_value();
    // Fractions of the history in [0, 1]; other values (and NaN) are refused with a message and the
    // setting is kept.
    void set_percentile_target(const float& target);
    void set_percentile_target_affect(const float& target);
    void set_max_history_length(const size_t& length);
    KVSignalFilterType get_type();
    std::string get_name();
    // Forgets the history and the learned scale; the last output stays until the next input.
    void reset();

private:
    std::unique_ptr<KVSignalFilter> filter_;
};

// One-euro low-pass filter on timestamped values (seconds). Has no state until init.
class KV_EXPORT KVOneEuroFilterAPI {
public:
    KVOneEuroFilterAPI();
    ~KVOneEuroFilterAPI();
    KVOneEuroFilterAPI(const KVOneEuroFilterAPI&) = delete;
    KVOneEuroFilterAPI& operator=(const KVOneEuroFilterAPI&) = delete;

    // Starts (or restarts) at time t0 with value x0 and derivative dx0; always 0.
    int init(double t0, double x0, double dx0, double min_cutoff, double beta, double d_cutoff);
    // The filtered value at time t. Before init the input is returned unchanged (with a message).
    double get_smoothed_value(double t, double x);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tvk
