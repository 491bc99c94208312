// The signal filters: the percentile baseline filter that smooths each action unit, the
// valence-arousal filter, and the exported one-euro filter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "components/KVSignalFilter.h"
#include "components/KVSignalFilterAPI.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

// Feeds short input sequences to the signal filters and compares what comes out with values worked
// out by hand. This helper reads the output after every input, since the filter holds just its
// latest one, and so turns a sequence into a sequence of equal length. The percentile and
// valence-arousal filters carry history from input to input, so the order of the values matters
// and the tests build new filters for separate sequences. Tests that look at the history or the
// smoothing window use KVSignalFilter directly, and the one-euro tests pass a time with each
// value.
std::vector<float> feed(KVSignalFilterAPI& f, const std::vector<float>& inputs) {
    std::vector<float> out;
    for (float x : inputs) {
        f.feed_input_value(x);
        out.push_back(f.fetch_output_value());
    }
    return out;
}

struct SequenceCase {
    // Printed with a failed check, to tell the rows of the table apart.
    const char* what;
    KVSignalFilterType type;
    std::string name;
    float target;  // < 0: the default
    std::vector<float> inputs;
    std::vector<float> outputs;
};

TEST(SignalFilter, OutputSequences) {
    // A number outside the two types tested here, for the row that expects inputs to pass
    // unchanged, even negative ones and those above 5.
    const KVSignalFilterType other = static_cast<KVSignalFilterType>(7);
    // In the first row the default target 0.2 falls at position 0.2 * 4 = 0.8 of the sorted
    // history 0, 1, 2, 3, 4, a baseline b of 0.8. The output is x - b * (1 - b / 5) = 4 - 0.8 *
    // 0.84 = 3.328. The newest input is already in the history when the baseline is taken.
    const std::vector<SequenceCase> cases = {
        {"percentile: the baseline applies from the fifth input",
         KV_SIGNAL_FILTER_PERCENTILE,
         "AU01_FILTER",
         -1,
         {0, 1, 2, 3, 4},
         {0, 1, 2, 3, 3.328f}},
        {"percentile: early inputs only clamped into [0, 5]",
         KV_SIGNAL_FILTER_PERCENTILE,
         "AU02_FILTER",
         -1,
         {-1, 7, 2, 3},
         {0, 5, 2, 3}},
        {"percentile: target 0 turns the baseline off",
         KV_SIGNAL_FILTER_PERCENTILE,
         "AU04_FILTER",
         0,
         {1, 2, 3, 4, 5, 6, -2, 2.5f},
         {1, 2, 3, 4, 5, 5, 0, 2.5f}},
        // Target 0.5 needs three values; the baseline is the median of the history.
        {"percentile: target 0.5",
         KV_SIGNAL_FILTER_PERCENTILE,
         "AU05_FILTER",
         0.5f,
         {2, 2, 2, 4},
         {2, 2, 2 - 2 * (1 - 2 / 5.0f), 4 - 2 * (1 - 2 / 5.0f)}},
        {"valence-arousal named VALENCE_FILTER",
         KV_SIGNAL_FILTER_VALENCE_AROUSAL,
         "VALENCE_FILTER",
         -1,
         {1, 0, 1},
         {1, 0.5f, 2.5f / 3}},
        {"valence-arousal under another name has no baseline",
         KV_SIGNAL_FILTER_VALENCE_AROUSAL,
         "AROUSAL_FILTER",
         -1,
         {1, 1, 1},
         {1, 1, 1}},
        {"valence-arousal: the midpoint gives 0", KV_SIGNAL_FILTER_VALENCE_AROUSAL, "VALENCE_FILTER", -1, {0.5f}, {0}},
        {"any other type passes the input", other, "RAW", -1, {-3, 9, 0.25f}, {-3, 9, 0.25f}},
    };
    for (const SequenceCase& c : cases) {
        KVSignalFilterAPI f(c.type, c.name);
        // Zero is a real target that turns the baseline off, so only negative numbers can mean the
        // default.
        if (c.target >= 0) f.set_percentile_target(c.target);
        const std::vector<float> out = feed(f, c.inputs);
        // Fatal, because the loop below indexes both lists by the same i.
        ASSERT_EQ(out.size(), c.outputs.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.outputs[i], 1e-5) << c.what << ", output " << i;
    }
}

TEST(SignalFilter, StartsAtInfinityAndResetKeepsTheLastOutput) {
    KVSignalFilterAPI f(KV_SIGNAL_FILTER_PERCENTILE, "AU12_FILTER");
    // Infinity is what a filter reports before its first input; callers must expect it.
    EXPECT_EQ(f.fetch_output_value(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(f.fetch_ada_scaled_value(), 0.0f);
    EXPECT_EQ(f.get_type(), KV_SIGNAL_FILTER_PERCENTILE);
    EXPECT_EQ(f.get_name(), "AU12_FILTER");
    // Five inputs bring the baseline into play, so the last output, 3.328, differs from the last
    // input, 4, and the check after reset can tell which of them was kept.
    feed(f, {0, 1, 2, 3, 4});
    EXPECT_NEAR(f.fetch_output_value(), 3.328f, 1e-5);
    f.reset();
    EXPECT_NEAR(f.fetch_output_value(), 3.328f, 1e-5);
    // The history is gone: the next inputs come out as they are again.
    EXPECT_EQ(feed(f, {4, 4}), (std::vector<float>{4, 4}));
}

TEST(SignalFilter, SortedHistoryAndItsLimit) {
    KVSignalFilter f(KV_SIGNAL_FILTER_PERCENTILE, "AU25_FILTER");
    for (float x : {3.0f, 1.0f, 2.0f, 1.0f}) f.feed_input_value(x);
    // Equal values are each stored; the history is not a set.
    EXPECT_EQ(f.sorted_history(), (std::deque<float>{1, 1, 2, 3}));

    KVSignalFilter limited(KV_SIGNAL_FILTER_PERCENTILE, "AU45_FILTER");
    limited.set_max_history_length(3);
    std::vector<std::deque<float>> seen;
    // The fourth input makes 1, 3, 4, 5 and pushes out the 1. After that 0.5 and 2 are themselves
    // the smallest when they arrive, so they leave at once and the history stays 3, 4, 5. A long
    // run thus keeps the largest values, not the latest.
    for (float x : {5.0f, 1.0f, 3.0f, 4.0f, 0.5f, 2.0f}) {
        limited.feed_input_value(x);
        seen.push_back(limited.sorted_history());
    }
    // Beyond three values the smallest stored value goes, one per input.
    EXPECT_EQ(seen[2], (std::deque<float>{1, 3, 5}));
    EXPECT_EQ(seen[3], (std::deque<float>{3, 4, 5}));
    EXPECT_EQ(seen[4], (std::deque<float>{3, 4, 5}));
    EXPECT_EQ(seen[5], (std::deque<float>{3, 4, 5}));
}

TEST(SignalFilter, ValenceArousalRescalesBySideAndSmooths) {
    KVSignalFilter f(KV_SIGNAL_FILTER_VALENCE_AROUSAL, "AROUSAL_FILTER");
    f.feed_input_value(0.5f);
    EXPECT_EQ(f.fetch_output_value(), 0.0f);
    // The midpoint yields 0 without entering the window, so neutral inputs do not pull later
    // averages towards zero.
    EXPECT_EQ(f.smoothing_window_size(), 0u);
    // 0.25 -> -0.5 on the negative side (largest magnitude 1): -0.5; then the window smooths.
    f.feed_input_value(0.25f);
    EXPECT_FLOAT_EQ(f.fetch_ada_scaled_value(), -0.5f);
    EXPECT_FLOAT_EQ(f.fetch_output_value(), -0.5f);
    f.feed_input_value(1.0f);
    EXPECT_FLOAT_EQ(f.fetch_ada_scaled_value(), 1.0f);
    // The mean of -0.5 and 1. Had the midpoint's 0 been stored too, it would be about 0.167.
    EXPECT_FLOAT_EQ(f.fetch_output_value(), 0.25f);
    // Six more inputs: the window never holds more than five.
    for (int i = 0; i < 6; ++i) f.feed_input_value(1.0f);
    // Two values were in the window before the loop, so eight have been offered in all.
    EXPECT_EQ(f.smoothing_window_size(), 5u);
}

TEST(SignalFilter, TargetsOutsideTheHistoryAreRefused) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    KVSignalFilter f(KV_SIGNAL_FILTER_PERCENTILE, "AU01_FILTER");
    ::testing::internal::CaptureStderr();
    // NaN needs its own check: every ordered comparison with it is false, so a test for "below 0
    // or above 1" alone would let it through.
    for (float bad : {-0.1f, 1.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(f.set_percentile_target(bad), 1) << bad;
        EXPECT_EQ(f.set_percentile_target_affect(bad), 1) << bad;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("PERCENTILE TARGET"), std::string::npos);
    // The refused values leave both defaults as they were.
    EXPECT_FLOAT_EQ(f.percentile_target(), 0.2f);
    EXPECT_FLOAT_EQ(f.percentile_target_affect(), 0.8f);
    // Both ends of the range are accepted.
    for (float good : {0.0f, 1.0f, 0.35f}) {
        EXPECT_EQ(f.set_percentile_target(good), 0);
        EXPECT_FLOAT_EQ(f.percentile_target(), good);
    }
    // Target 1: the baseline is the largest stored value, read inside the history.
    for (float x : {1.0f, 2.0f, 3.0f}) f.feed_input_value(x);
    EXPECT_EQ(f.set_percentile_target(1.0f), 0);
    // The new target applies from the next input, with the three earlier values still in the
    // history. The largest is now this 4 itself, so the output is 4 - 4 * 0.2 = 3.2.
    f.feed_input_value(4.0f);
    EXPECT_NEAR(f.fetch_output_value(), 4.0f - 4.0f * (1.0f - 4.0f / 5.0f), 1e-6);
}

TEST(OneEuroFilter, Values) {
    KVOneEuroFilterAPI f;
    EXPECT_EQ(f.init(0.0, 0.0, 0.0, 1.0, 0.0, 1.0), 0);
    // By the one-euro formula a cutoff of 1 Hz has the time constant 1 / (2 * pi) = 0.159. A step
    // of 0.1 s gives the weight 1 / (1 + 0.159 / 0.1) = 0.38587, and the signal moves that share
    // of the way from 0 to 1.
    EXPECT_NEAR(f.get_smoothed_value(0.1, 1.0), 0.385870, 1e-6);
    // The same time again changes nothing and returns the last value.
    EXPECT_NEAR(f.get_smoothed_value(0.1, 5.0), 0.385870, 1e-6);
    // The speed coefficient raises the cutoff for a fast signal: the output follows more closely.
    KVOneEuroFilterAPI slow, fast;
    slow.init(0.0, 0.0, 0.0, 1.0, 0.0, 1.0);
    fast.init(0.0, 0.0, 0.0, 1.0, 1.0, 1.0);
    // With the coefficient at 1, the smoothed speed 10 * 0.38587 lifts the cutoff to about 4.86
    // and the output to about 0.75.
    EXPECT_GT(fast.get_smoothed_value(0.1, 1.0), slow.get_smoothed_value(0.1, 1.0));
    // init replaces the state.
    EXPECT_EQ(f.init(1.0, 2.0, 0.0, 1.0, 0.0, 1.0), 0);
    // The time equals the one given to init, so the starting value 2 comes back and the 9 is
    // ignored. No arithmetic is involved, hence the exact comparison.
    EXPECT_EQ(f.get_smoothed_value(1.0, 9.0), 2.0);
}

TEST(OneEuroFilter, BeforeInitTheInputPassesWithAMessage) {
    KVOneEuroFilterAPI f;
    ::testing::internal::CaptureStderr();
    // The input must come back unchanged, so a caller that has not called init still gets a usable
    // signal, with the message as the only sign.
    EXPECT_EQ(f.get_smoothed_value(0.5, 3.25), 3.25);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("BEFORE INIT"), std::string::npos);
}

}  // namespace
}  // namespace tvk
