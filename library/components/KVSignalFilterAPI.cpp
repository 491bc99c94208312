/*
 * Exposes the scalar signal filter by plain forwarding and implements a one-euro filter itself.
 * The latter smooths the signal's rate of change first, then uses that speed to choose how
 * strongly to smooth the value, so slow signals are steadied and fast ones lag less. Each result
 * feeds the next call, so init must come first and timestamps must increase.
 */
#include "components/KVSignalFilterAPI.h"

#include <cmath>
#include <limits>

#include "runtime/KVLog.h"

namespace tvk {

KVSignalFilterAPI::KVSignalFilterAPI(const KVSignalFilterType& type, const std::string& name)
    : filter_(std::make_unique<KVSignalFilter>(type, name)) {}

KVSignalFilterAPI::~KVSignalFilterAPI() = default;

void KVSignalFilterAPI::feed_input_value(const float& x) { filter_->feed_input_value(x); }
float KVSignalFilterAPI::fetch_output_value() { return filter_->fetch_output_value(); }
float KVSignalFilterAPI::fetch_ada_scaled_value() { return filter_->fetch_ada_scaled_value(); }
// The status code is dropped here; a refusal shows only in the log.
void KVSignalFilterAPI::set_percentile_target(const float& target) { filter_->set_percentile_target(target); }
void KVSignalFilterAPI::set_percentile_target_affect(const float& target) {
    filter_->set_percentile_target_affect(target);
}
void KVSignalFilterAPI::set_max_history_length(const size_t& length) { filter_->set_max_history_length(length); }
KVSignalFilterType KVSignalFilterAPI::get_type() { return filter_->get_type(); }
std::string KVSignalFilterAPI::get_name() { return filter_->get_name(); }
void KVSignalFilterAPI::reset() { filter_->reset(); }

// ---------------------------------------------------------------- one-euro filter

struct KVOneEuroFilterAPI::State {
    double min_cutoff = 0.0;
    double beta = 0.0;
    double d_cutoff = 0.0;
    // The previous filtered value, not the raw input.
    double x_prev = 0.0;
    double dx_prev = 0.0;
    double t_prev = 0.0;
};

namespace {
constexpr double kTwoPi = 6.283185307179586;

// Weight of the new sample, between 0 and 1 for positive arguments: a cutoff of 1 Hz at 1/30 s
// gives r = 0.209 and about 0.173.
double smoothing_factor(double dt, double cutoff) {
    const double r = kTwoPi * cutoff * dt;
    return r / (r + 1.0);
}
}  // namespace

KVOneEuroFilterAPI::KVOneEuroFilterAPI() = default;
KVOneEuroFilterAPI::~KVOneEuroFilterAPI() = default;

int KVOneEuroFilterAPI::init(double t0, double x0, double dx0, double min_cutoff, double beta, double d_cutoff) {
    // The values follow the order in which State declares its fields; reordering those would
    // silently mix them up.
    state_ = std::make_unique<State>(State{min_cutoff, beta, d_cutoff, x0, dx0, t0});
    return 0;
}

double KVOneEuroFilterAPI::get_smoothed_value(double t, double x) {
    if (!state_) {
        KV_ERROR("KV.OneEuroFilterAPI", "ONE-EURO FILTER USED BEFORE INIT, VALUE PASSED THROUGH");
        return x;
    }
    State& s = *state_;
    const double dt = t - s.t_prev;
    // A repeated or earlier timestamp returns the last result and changes nothing, which also
    // keeps dt from being zero in the division.
    if (dt <= std::numeric_limits<double>::epsilon()) return s.x_prev;
    const double a_d = smoothing_factor(dt, s.d_cutoff);
    const double dx = (x - s.x_prev) / dt;
    const double dx_hat = a_d * dx + (1.0 - a_d) * s.dx_prev;
    // With min_cutoff 1, beta 0.5 and a smoothed speed of 4, the cutoff rises to 3.
    const double cutoff = s.min_cutoff + s.beta * std::abs(dx_hat);
    const double a = smoothing_factor(dt, cutoff);
    const double x_hat = a * x + (1.0 - a) * s.x_prev;
    s.x_prev = x_hat;
    s.dx_prev = dx_hat;
    s.t_prev = t;
    return x_hat;
}

}  // namespace tvk
