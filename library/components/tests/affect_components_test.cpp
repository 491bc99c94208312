// Affect, emotion zones, mood, confusion and interaction engagement: the worked figures, the
// refusals and their messages, and the guards against bad input.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/KVAffectNet.h"
#include "components/KVAffectNetAPI.h"
#include "components/KVConfusion.h"
#include "components/KVConfusionAPI.h"
#include "components/KVEmotionZones.h"
#include "components/KVEmotionZonesAPI.h"
#include "components/KVInteractionEngagement.h"
#include "components/KVInteractionEngagementAPI.h"
#include "components/KVMood.h"
#include "components/KVModelText.h"
#include "components/KVMoodAPI.h"
#include "kv_models.h"
#include "decimal_comma.h"
#include "kvtest/capture.h"

namespace {

using namespace tvk;

// The text goes out in binary mode so that the "\r\n" endings used in some maps reach the parser
// unchanged. The stream is a temporary, closed at the end of the statement, so the file is
// complete before its path is returned. A name used twice overwrites the earlier file.
std::string write_temp(const std::string& name, const std::string& text) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// ---------------------------------------------------------------- emotion zones

class ZonesABC : public testing::Test {
protected:
    // Each zone is given as mean valence, mean on the row axis, then the two standard deviations.
    // The row axis is negated arousal, so zone A with row mean -0.5 has its centre at arousal
    // +0.5. A failing ASSERT here keeps the test body from running on an incomplete set of zones.
    void SetUp() override {
        ASSERT_EQ(zones.add_emotion_zone("A", 0.5f, -0.5f, 0.1f, 0.1f), 0);
        ASSERT_EQ(zones.add_emotion_zone("B", -0.3f, 0.2f, 0.4f, 0.2f), 0);
        ASSERT_EQ(zones.add_emotion_zone("C", 0.0f, 0.0f, 0.3f, 0.3f), 0);
    }
    // Sets the input before every run because a run consumes it. The record is fresh on each call,
    // so an unsuccessful run would show as valid being false instead of carrying over the previous
    // answer.
    KVEmotionZonesData query(float valence, float arousal) {
        zones.set_affect_data(valence, arousal, true);
        EXPECT_EQ(zones.run(), 0);
        KVEmotionZonesData out;
        zones.get_predictions(out);
        return out;
    }
    KVEmotionZonesAPI zones;
};

// The figures come from the grid cell nearest the query, not from the exact query point, and each
// grid is divided by its own peak. Valence 0.5 and row -0.5 fall on the cell at 0.497487 and
// -0.497487. For C that is exp(-(0.497487 / 0.3)^2) = 0.06393, and division by C's peak cell,
// slightly under 1, gives 0.06395. A's nearest cell is its peak cell, hence exactly 1.
TEST_F(ZonesABC, WorkedValuesAndWinners) {
    KVEmotionZonesData at = query(0.5f, 0.5f);
    ASSERT_TRUE(at.valid);
    ASSERT_EQ(at.labels, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(at.values[0], 1.0f);
    EXPECT_NEAR(at.values[1], 0.000313308f, 5e-9f);
    EXPECT_NEAR(at.values[2], 0.0639502f, 5e-7f);
    EXPECT_EQ(at.current_label, "A");

    // The first point is a close decision between a narrow and a wide zone. At valence 0.3 and row
    // -0.5, A is two deviations off, about exp(-2) = 0.14, while C gives about exp(-1.89) = 0.15,
    // so the wider zone wins although A's centre is nearer. The other two points sit on the
    // centres of B and A.
    struct Case {
        float valence, arousal;
        const char* winner;
    };
    for (const Case& c : {Case{0.3f, 0.5f, "C"}, Case{-0.3f, -0.2f, "B"}, Case{0.5f, 0.5f, "A"}}) {
        EXPECT_EQ(query(c.valence, c.arousal).current_label, c.winner) << c.valence << ", " << c.arousal;
    }
}

// An affect reading flagged invalid counts as no input: the last run answers 1 just like the run
// whose input was already used.
TEST_F(ZonesABC, InputIsUsedOnceAndResetClearsTheResult) {
    zones.set_affect_data(0.0f, 0.0f, true);
    EXPECT_EQ(zones.run(), 0);
    EXPECT_EQ(zones.run(), 1);  // the input was consumed
    KVEmotionZonesData untouched;
    untouched.current_label = "kept";
    zones.get_predictions(untouched);  // not valid after the refused run: record left alone
    EXPECT_EQ(untouched.current_label, "kept");
    zones.set_affect_data(0.0f, 0.0f, false);
    EXPECT_EQ(zones.run(), 1);
}

// The 200 cells of an axis run from -1 to 1 inclusive, so cell i lies at -1 + 2i / 199: cell 50
// gives -0.497487 and cell 199 gives exactly 1. The end points are therefore real cells, which is
// what lets the zone centred in the corner read a peak of exactly 1.
TEST(EmotionZones, RowAxisIsNegatedArousalAndTiesGoToTheFirstZone) {
    KVEmotionZones z;
    EXPECT_NEAR(KVEmotionZones::axis(50), -0.497487, 1e-6);
    EXPECT_DOUBLE_EQ(KVEmotionZones::axis(199), 1.0);
    // Two equal zones: the one added first wins.
    ASSERT_EQ(z.add_emotion_zone("first", 0.2f, 0.1f, 0.3f, 0.3f), 0);
    ASSERT_EQ(z.add_emotion_zone("second", 0.2f, 0.1f, 0.3f, 0.3f), 0);
    z.set_affect_data(0.9f, -0.9f, true);
    ASSERT_EQ(z.run(), 0);
    KVEmotionZonesData out;
    z.get_predictions(out);
    EXPECT_EQ(out.values[0], out.values[1]);
    EXPECT_EQ(out.current_label, "first");
    // Arousal -1 reads row 199 (row axis +1): a zone centred there reads its peak.
    ASSERT_EQ(z.add_emotion_zone("low", -1.0f, 1.0f, 0.05f, 0.05f), 0);
    z.set_affect_data(-1.0f, -1.0f, true);
    ASSERT_EQ(z.run(), 0);
    z.get_predictions(out);
    EXPECT_EQ(out.values[2], 1.0f);
    EXPECT_EQ(out.current_label, "low");
}

// The same object goes through every refused case, so a zone that slipped into the list, even half
// added, would show up in the label check of that case.
TEST(EmotionZones, RefusedZonesLeaveTheListUnchanged) {
    KVEmotionZones z;
    ASSERT_EQ(z.add_emotion_zone("Calm", 0.1f, 0.1f, 0.2f, 0.2f), 0);
    const float inf = INFINITY, nan = NAN;
    struct Case {
        std::string label;
        float mv, mr, sv, sr;
        const char* message;
    };
    // Each row breaks one rule and keeps its other values acceptable, so the message found belongs
    // to that rule. "Far" has legal numbers, but its centre is thousands of deviations from the
    // grid, the exponential underflows to 0 in every cell, and there is no peak to divide by. The
    // last three labels contain characters that would break a comma-separated map, and they share
    // one message.
    const Case cases[] = {
        {"Calm", 0.0f, 0.0f, 0.2f, 0.2f, "EMOTION LABEL ALREADY EXISTS"},
        {"Flat", 0.0f, 0.0f, 0.0f, 0.2f, "gauss2d: Standard deviations must be non-zero"},
        {"Flat", 0.0f, 0.0f, 0.2f, 0.0f, "gauss2d: Standard deviations must be non-zero"},
        {"Far", 500.0f, 0.0f, 0.1f, 0.1f, "gauss2d:"},  // no non-zero cell on the grid
        {"NaN", nan, 0.0f, 0.1f, 0.1f, "FINITE"},
        {"Inf", 0.0f, 0.0f, inf, 0.1f, "FINITE"},
        {"Com,ma", 0.0f, 0.0f, 0.1f, 0.1f, "COMMA"},
        {"Quo\"te", 0.0f, 0.0f, 0.1f, 0.1f, "COMMA"},
        {"Line\nbreak", 0.0f, 0.0f, 0.1f, 0.1f, "COMMA"},
    };
    for (const Case& c : cases) {
        int rc = 0;
        const std::string log = kvtest::capture_log([&] { rc = z.add_emotion_zone(c.label, c.mv, c.mr, c.sv, c.sr); });
        EXPECT_EQ(rc, 1) << c.label;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.label << ": " << log;
        std::vector<std::string> labels;
        z.get_emotion_labels(labels);
        EXPECT_EQ(labels, std::vector<std::string>{"Calm"}) << c.label;
    }
    // Removing an unknown label is refused, and the message names the label asked for. The zone
    // that is there stays readable with the numbers it was added with until it is removed itself.
    std::string log = kvtest::capture_log([&] { EXPECT_EQ(z.remove_emotion_zone("Nope"), 1); });
    EXPECT_NE(log.find("UNABLE TO FIND THE EMOTION ZONE REQUESTED: Nope"), std::string::npos);
    float a, b, c, d;
    EXPECT_EQ(z.get_emotion_zone("Calm", a, b, c, d), 0);
    EXPECT_EQ(a, 0.1f);
    EXPECT_EQ(z.remove_emotion_zone("Calm"), 0);
    EXPECT_EQ(z.run(), 1);  // no zones
}

// A line that cannot be parsed and a zone that is refused are treated differently. A malformed
// line ends the reading but keeps the zones before it, unless it is the first line after the
// header, in which case the map fails. A line that parses but whose zone is refused fails the
// whole map and brings the former zones back.
TEST(EmotionZones, UserMapsAndTheMalformedLineRule) {
    const std::string good =
        write_temp("zones_good.csv", "header\nX,0.5,-0.5,0.1,0.1\r\nY, -0.2,0.3,0.2,0.2 trailing\n");
    struct Case {
        std::string text;
        int code;
        std::vector<std::string> labels;
    };
    // A map that fails (result 1) leaves the zones as they were: here the built-in map's.
    const std::vector<std::string> built_in = {"Happy", "Ecstatic", "Surprised", "Neutral",
                                               "Sad",   "Angry",    "Shocked",   "Horrified"};
    // One zone over the limit of 64. The labels are all different, so the count is the only reason
    // for refusal.
    std::string many = "h\n";
    for (int i = 0; i < 65; ++i) many += "Z" + std::to_string(i) + ",0,0,0.1,0.1\n";
    // The pair 1e99 and nan shows the boundary between the two rules. 1e99 does not fit a float,
    // so the line is malformed, P is kept and the result is 0. "nan" does parse as a number, the
    // zone is then refused as not finite, and the result is 1 with P dropped again. A map with
    // only a header is accepted and leaves no zones.
    const Case cases[] = {
        {"h\nP,0,0,0.1,0.1\nQ,0.1,0,0.1,0.1\nR,0,0,0.1\n", 0, {"P", "Q"}},  // third line of four fields
        {"h\nR,0,0,0.1\nP,0,0,0.1,0.1\n", 1, built_in},                     // first line malformed
        {"h\nP,0,0,0.1,0.1\n\nQ,0,0,0.1,0.1\n", 0, {"P"}},                  // an empty line is malformed
        {"h\nP,0,zero,0.1,0.1\n", 1, built_in},                             // a number that is not a number
        {"h\nP,0,0,0.1,0.1\nQ,0,1e99,0.1,0.1\n", 0, {"P"}},                 // out of float range
        {"h\nP,0,0,0.1,0.1\nQ,0,nan,0.1,0.1\n", 1, built_in},               // refused zone ends the parse
        {"h\nP,0,0,0.1,0.1\nP,0.5,0,0.1,0.1\n", 1, built_in},               // a label twice
        {many, 1, built_in},                                                // more than 64 zones
        {"only a header\n", 0, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The built-in map is loaded first so that a failed map has something to fall back to.
        // With an empty object, zones restored and zones lost would look alike.
        KVEmotionZonesAPI z;
        ASSERT_EQ(z.init(), 0);
        int rc = -1;
        const std::string path = write_temp("zones_" + std::to_string(n++) + ".csv", c.text);
        EXPECT_NO_THROW(kvtest::capture_log([&] { rc = z.init(path); }));
        EXPECT_EQ(rc, c.code) << c.text;
        // Filled beforehand to prove that the getter replaces the vector's content. The
        // header-only map would otherwise pass even if the getter merely appended nothing.
        std::vector<std::string> labels{"stale"};
        z.get_emotion_labels(labels);
        EXPECT_EQ(labels, c.labels) << c.text;
        // The remaining checks concern the fallback and apply only to maps that failed. Labels
        // alone would not prove that the grids were restored with them, so a full run must also
        // give one value for each built-in zone.
        if (rc == 0) continue;
        // The zones kept are whole: each still has its grid.
        for (const std::string& label : labels) {
            float mv, mr, sv, sr;
            EXPECT_EQ(z.get_emotion_zone(label, mv, mr, sv, sr), 0) << label;
        }
        z.set_affect_data(0.0f, 0.0f, true);
        EXPECT_EQ(z.run(), 0);
        KVEmotionZonesData out;
        z.get_predictions(out);
        EXPECT_EQ(out.values.size(), built_in.size());
    }
    // Loading a second map replaces the first: of the eight built-in zones none remains beside X
    // and Y. The map itself also checks tolerance, with a "\r\n" ending, a space before a number
    // and trailing text after the last number.
    KVEmotionZonesAPI z;
    ASSERT_EQ(z.init(), 0);
    EXPECT_EQ(z.init(good), 0);
    std::vector<std::string> labels;
    z.get_emotion_labels(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"X", "Y"}));
    float mv, mr, sv, sr;
    ASSERT_EQ(z.get_emotion_zone("Y", mv, mr, sv, sr), 0);
    EXPECT_FLOAT_EQ(mv, -0.2f);
    EXPECT_FLOAT_EQ(sr, 0.2f);
    z.set_affect_data(0.5f, 0.5f, true);
    ASSERT_EQ(z.run(), 0);
    KVEmotionZonesData out;
    z.get_predictions(out);
    EXPECT_EQ(out.values[0], 1.0f);

    // A map that cannot be opened must be noticed before the current zones are touched, so X and Y
    // survive both refusals below.
    const std::string log = kvtest::capture_log([&] { EXPECT_EQ(z.init("/nonexistent/zones.csv"), 1); });
    EXPECT_NE(log.find("UNABLE TO OPEN EMOTION ZONES MAPPING"), std::string::npos);
    z.get_emotion_labels(labels);
    EXPECT_EQ(labels.size(), 2u);  // unchanged
    // On Linux a file stream can open a folder, and only the first read fails. Without a check
    // beyond the opening, a folder would pass for a map with no zones and clear the list.
    const std::string folder_log = kvtest::capture_log([&] { EXPECT_EQ(z.init(testing::TempDir()), 1); });
    EXPECT_NE(folder_log.find("UNABLE TO OPEN EMOTION ZONES MAPPING"), std::string::npos);
    z.get_emotion_labels(labels);
    EXPECT_EQ(labels.size(), 2u);  // a folder is not a map
}

// Functions such as std::stof follow the C locale. Where the decimal mark is a comma they stop at
// the point, so "0.5" would read as 0 and the zones would land in the wrong place without an
// error.
TEST(EmotionZones, MapNumbersIgnoreADecimalCommaLocale) {
    const std::string path = write_temp("zones_locale.csv", "h\nA,0.5,-0.25,0.125,0.0625\nB,-0.75,0.5,0.2,0.3\n");
    kvtest::DecimalComma comma;
    if (!comma.ok()) GTEST_SKIP() << comma.why_not();
    // Proves that the locale has taken effect. Without this check the test could pass while the
    // numbers were read under the ordinary decimal point.
    ASSERT_EQ(std::stof("0.5"), 0.0f) << "the decimal-comma locale is in force";
    KVEmotionZonesAPI z;
    ASSERT_EQ(z.init(path), 0);
    float mv = 0, mr = 0, sv = 0, sr = 0;
    ASSERT_EQ(z.get_emotion_zone("A", mv, mr, sv, sr), 0);
    // Exact comparison is justified, as 0.5, -0.25, 0.125 and 0.0625 are sums of powers of two and
    // have no rounding error in a float.
    EXPECT_EQ(mv, 0.5f);
    EXPECT_EQ(mr, -0.25f);
    EXPECT_EQ(sv, 0.125f);
    EXPECT_EQ(sr, 0.0625f);
    ASSERT_EQ(z.get_emotion_zone("B", mv, mr, sv, sr), 0);
    EXPECT_EQ(mv, -0.75f);
    EXPECT_EQ(sr, 0.3f);
    // The zone sits where the map puts it: its peak at valence 0.5, arousal 0.25.
    z.set_affect_data(0.5f, 0.25f, true);
    ASSERT_EQ(z.run(), 0);
    KVEmotionZonesData out;
    z.get_predictions(out);
    ASSERT_EQ(out.values.size(), 2u);
    EXPECT_EQ(out.values[0], 1.0f);
}

// Regenerating the grids from their stored parameters must reproduce them and leave the list and
// its order unchanged. With no zones there is nothing to compare, and the check answers 1.
TEST(EmotionZones, BuiltInMapHoldsTheEightLabelsAndRegeneratesIdentically) {
    KVEmotionZones z;
    ASSERT_EQ(z.init(), 0);
    std::vector<std::string> labels;
    z.get_emotion_labels(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"Happy", "Ecstatic", "Surprised", "Neutral", "Sad", "Angry", "Shocked",
                                                "Horrified"}));
    EXPECT_EQ(z.test_emotion_pdf_generation(), 0);
    std::vector<std::string> after;
    z.get_emotion_labels(after);
    EXPECT_EQ(after, labels);
    // Every grid is divided by its own largest cell, so the maximum is exactly 1 even where a
    // zone's centre lies between cells. This keeps the values of different zones comparable when
    // the winner is picked.
    for (const std::string& label : labels) {
        double peak = 0;
        cv::minMaxLoc(z.grid_of(label), nullptr, &peak);
        EXPECT_EQ(peak, 1.0) << label;
    }
    // Where the circumplex puts the words.
    struct Case {
        float v, a;
        const char* label;
    };
    for (const Case& c : {Case{0.0f, 0.0f, "Neutral"}, Case{0.8f, 0.1f, "Happy"}, Case{-0.7f, -0.4f, "Sad"},
                          Case{-0.45f, 0.7f, "Angry"}, Case{0.65f, 0.65f, "Ecstatic"}}) {
        z.set_affect_data(c.v, c.a, true);
        ASSERT_EQ(z.run(), 0);
        KVEmotionZonesData out;
        z.get_predictions(out);
        EXPECT_EQ(out.current_label, c.label);
    }
    KVEmotionZones empty;
    EXPECT_EQ(empty.test_emotion_pdf_generation(), 1);
}

// ---------------------------------------------------------------- mood

TEST(Mood, WorkedExampleAndRamp) {
    // Mood needs at least four readings. The ramp weighs the oldest of four at 0.25, so the
    // weights add up to 3.25. Valence then sums to 0.4 * 3.25 = 1.3 and arousal to 0.2 * 3.25 =
    // 0.65, and the mood is 0.5 * (0.7 * 1.3 + 0.3 * 0.65) / 4 = 0.138125.
    KVMood m;
    for (int i = 0; i < 3; ++i) m.set_affect_data(0.4f, 0.2f, true);
    std::string log = kvtest::capture_log([&] { EXPECT_EQ(m.run(), 1); });
    EXPECT_NE(log.find("UNSUFFICIENT AMOUNT OF DATA TO CALCULATE MOOD SCORE"), std::string::npos);
    m.set_affect_data(0.4f, 0.2f, true);
    ASSERT_EQ(m.run(), 0);
    EXPECT_EQ(m.weights(), (std::vector<float>{0.25f, 1.0f, 1.0f, 1.0f}));
    KVMoodData out;
    m.get_predictions(out);
    EXPECT_TRUE(out.valid);
    EXPECT_NEAR(out.mood, 0.138125f, 1e-6f);
}

// The three refusals are reached in turn on one growing history: no readings, then four invalid
// ones, then two valid ones that cancel. Valences of 0.3 and -0.3 sum to 0, which has no sign to
// give the mood its direction.
TEST(Mood, RefusalsKeepTheHistory) {
    KVMoodAPI m;
    std::string log = kvtest::capture_log([&] { EXPECT_EQ(m.run(), 1); });
    EXPECT_NE(log.find("EMPTY AFFECT HISTORY"), std::string::npos);
    for (int i = 0; i < 4; ++i) m.set_affect_data(0.5f, 0.1f, false);
    log = kvtest::capture_log([&] { EXPECT_EQ(m.run(), 1); });
    EXPECT_NE(log.find("NO VALID ENTRIES IN AFFECT HISTORY"), std::string::npos);
    m.set_affect_data(0.3f, 0.1f, true);
    m.set_affect_data(-0.3f, 0.1f, true);
    log = kvtest::capture_log([&] { EXPECT_EQ(m.run(), 1); });
    EXPECT_NE(log.find("UNABLE TO RESOLVE MOOD POLARITY"), std::string::npos);
    // Filled with a marker value, because after a refused run the getter must leave the caller's
    // record untouched.
    KVMoodData untouched{9.0f, false};
    m.get_predictions(untouched);
    EXPECT_EQ(untouched.mood, 9.0f);
    // Invalid readings lengthen the ramp but add nothing: n = 7, r = 2, weights 0.25, 0.625, 1...
    m.set_affect_data(-0.4f, -0.2f, true);
    // One more reading breaks the tie, and the run succeeds with the six earlier readings still in
    // the history. The divisor is the number of valid readings, 3, while the ramp is laid over all
    // 7, so the 0.25 and 0.625 fall on invalid readings and do not lower the sums.
    ASSERT_EQ(m.run(), 0);
    KVMoodData out;
    m.get_predictions(out);
    // Sv = 0.3 - 0.3 - 0.4 = -0.4, Sa = 0.1 + 0.1 - 0.2 = 0 over 3 valid entries, polarity -1.
    EXPECT_NEAR(out.mood, -0.5f * (0.7f * 0.4f / 3.0f), 1e-6f);
}

// The neutral reference is subtracted as a reading is stored: 0.9 - (-0.5) = 1.4, clamped to 1.
// After the reset the first entry is 0.9, which shows that both the reference and the old history
// are gone.
TEST(Mood, NeutralReferenceClampsAndIsDroppedByReset) {
    KVMood m;
    m.set_neutral_valence_arousal(-0.5f, 0.0f);
    m.set_affect_data(0.9f, 0.0f, true);
    EXPECT_EQ(m.valence_history().front(), 1.0f);
    m.reset();
    m.set_affect_data(0.9f, 0.0f, true);
    EXPECT_FLOAT_EQ(m.valence_history().front(), 0.9f);
}

// ---------------------------------------------------------------- confusion

std::vector<float> aus(float au04, float au45 = 0.0f) {
    // Fifteen values in the order in which the action-unit component publishes them: index 2 is
    // AU04 and index 14 is AU45. The confusion component reads them by position.
    std::vector<float> v(15, 0.0f);
    v[2] = au04;
    v[14] = au45;
    return v;
}

// The score is AU04 over its range of 5, less a deduction for a high AU45, and does not fall below
// 0. An AU04 of 2.5 gives 0.5, from which an AU45 of 4.5 takes 1/7. In the last case there is
// nothing to deduct from, so the result is 0.
TEST(Confusion, ScoresAndRefusals) {
    struct Case {
        float au04, au45, score;
    };
    for (const Case& c : {Case{5.0f, 0.0f, 1.0f}, Case{2.5f, 4.5f, 0.5f - 1.0f / 7.0f}, Case{0.0f, 0.0f, 0.0f},
                          Case{0.0f, 5.0f, 0.0f}}) {
        KVConfusion k;
        for (int i = 0; i < 30; ++i) k.set_action_units(aus(c.au04, c.au45));
        ASSERT_EQ(k.run(), 0);
        KVConfusionPredictions p;
        k.get_predictions(p);
        EXPECT_TRUE(p.valid);
        EXPECT_NEAR(p.score, c.score, 1e-6f) << c.au04 << " " << c.au45;
    }

    // The result codes tell the causes apart: 4 while fewer than 30 entries are queued, 2 when the
    // head is turned too far. The angle limit is inclusive, as 35 passes and 35.01 does not, and
    // the overlay text follows the latest run.
    KVConfusion k;
    for (int i = 0; i < 29; ++i) k.set_action_units(aus(5.0f));
    EXPECT_EQ(k.run(), 4);
    EXPECT_EQ(k.overlay_text_line(), "CONFUSION: Accumulating data");
    k.set_action_units(aus(5.0f));
    k.set_head_angles(35.0f, -15.0f, 45.0f);
    EXPECT_EQ(k.run(), 0);
    EXPECT_EQ(k.overlay_text_line(), "CONFUSION:      1");
    k.set_head_angles(35.01f, 0.0f, 0.0f);
    EXPECT_EQ(k.run(), 2);
    EXPECT_EQ(k.overlay_text_line(), "CONFUSION: Head angle out of range");
    KVConfusionPredictions p;
    // Unlike the getters of the emotion zones and the mood, this one writes the record after a
    // refused run as well. Callers must check valid, since the score still holds the last good
    // value.
    k.get_predictions(p);
    EXPECT_FALSE(p.valid);
    EXPECT_EQ(p.score, 1.0f);  // the previous score stays
    k.reset();
    k.get_predictions(p);
    EXPECT_EQ(p.score, 0.0f);
}

// The queue keeps 60 entries, so the 61st push drops the oldest, but the score uses only the later
// half. Averaging the whole queue would give 2.5 / 5 = 0.5 here instead of 1.
TEST(Confusion, WindowAndShortEntries) {
    KVConfusion k;
    k.set_action_units(aus(0.0f));  // dropped by the window
    for (int i = 0; i < 30; ++i) k.set_action_units(aus(0.0f));
    for (int i = 0; i < 30; ++i) k.set_action_units(aus(5.0f));
    EXPECT_EQ(k.queue_size(), 60u);
    ASSERT_EQ(k.run(), 0);
    KVConfusionPredictions p;
    k.get_predictions(p);
    EXPECT_EQ(p.score, 1.0f);  // only the newest 30

    KVConfusionAPI api;
    // Fourteen values cannot be matched to positions, so the entry is refused with a message and
    // not padded. The empty name list is accepted in the calls that follow.
    std::string log = kvtest::capture_log([&] { api.set_action_units({}, std::vector<float>(14, 5.0f)); });
    EXPECT_NE(log.find("CONFUSION NEEDS 15"), std::string::npos);
    for (int i = 0; i < 29; ++i) api.set_action_units({}, aus(5.0f));
    EXPECT_EQ(api.run(), 4);  // the short entry was not counted
}

// ---------------------------------------------------------------- interaction engagement

void steady_frontal(KVInteractionEngagement& e) {
    // Inputs chosen so that the orientation, gaze, proximity and eye-openness components each
    // reach their full 100. Tests call this before every run, as a real caller supplies new
    // measurements on each frame.
    e.set_head_orientation(0.0f, 6.0f, 0.0f);
    e.set_head_depth(50.0f);
    e.set_gaze(0.0f, 0.0f);
    e.set_eye_aspect_ratio(0.25f, 0.25f);
}

// With a full base score, each frame closes a tenth of the remaining gap, so after n frames the
// smoothed score is 1 - 0.9^n: 0.1, 0.19, and 0.833 at frame 17. The facing boost first appears on
// that frame, and a boost of 100 adds 0.1 to the final score.
TEST(InteractionEngagement, SteadyFrontalFaceAndFacingBoost) {
    KVInteractionEngagement e;
    KVInteractionEngagementPredictions p;
    float smoothed = 0.0f;
    for (int frame = 1; frame <= 20; ++frame) {
        steady_frontal(e);
        e.run(0.1f);
        e.get_predictions(p);
        EXPECT_EQ(p.head_orientation_component, 100.0f);
        EXPECT_EQ(p.gaze_component, 100.0f);
        EXPECT_EQ(p.proximity_component, 100.0f);
        EXPECT_EQ(p.eye_openness_component, 100.0f);
        smoothed += 0.1f * (1.0f - smoothed);
        EXPECT_NEAR(p.smoothed_base_score, smoothed, 1e-6f);
        if (frame == 1) {
            EXPECT_NEAR(p.smoothed_base_score, 0.1f, 1e-7f);
        }
        if (frame == 2) {
            EXPECT_NEAR(p.smoothed_base_score, 0.19f, 1e-7f);
        }
        if (frame < 17) {
            EXPECT_EQ(p.facing_boost, 0.0f) << frame;
        } else if (frame == 17) {
            EXPECT_NEAR(p.facing_boost, 100.0f, 1e-4f);
            EXPECT_NEAR(p.score, smoothed + 0.1f, 1e-6f);
        }
        EXPECT_TRUE(p.has_data);
    }
    e.reset();
    // After a reset the getter still writes the record, so the score of the last frame cannot
    // linger in a record that the caller reuses.
    e.get_predictions(p);
    EXPECT_FALSE(p.has_data);
    EXPECT_EQ(p.score, 0.0f);
}

TEST(InteractionEngagement, ComponentsAndBoosts) {
    // The eye-aspect score drops on both sides of the normal range: 0.15 and 0.4 give the floor of
    // 0.1, with 0.5 halfway along each slope at 0.175 and 0.375. A ratio of exactly 0 is a special
    // case and gets the middle score of 0.5 instead of the floor.
    EXPECT_FLOAT_EQ(KVInteractionEngagement::score_ear(0.15f), 0.1f);
    EXPECT_NEAR(KVInteractionEngagement::score_ear(0.175f), 0.5f, 1e-5f);
    EXPECT_NEAR(KVInteractionEngagement::score_ear(0.375f), 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(KVInteractionEngagement::score_ear(0.0f), 0.5f);
    EXPECT_FLOAT_EQ(KVInteractionEngagement::score_ear(0.4f), 0.1f);

    // Gaze is never set here, so its component is 0 while the other inputs stay at their best. The
    // first smoothed value is 0.1 * 0.65 = 0.065, against 0.1 with gaze, so gaze carries 0.35 of
    // the base score.
    KVInteractionEngagement no_gaze;
    no_gaze.set_head_orientation(0.0f, 6.0f, 0.0f);
    no_gaze.set_head_depth(50.0f);
    no_gaze.set_eye_aspect_ratio(0.25f, 0.25f);
    no_gaze.run(0.1f);
    KVInteractionEngagementPredictions p;
    no_gaze.get_predictions(p);
    EXPECT_EQ(p.gaze_component, 0.0f);
    EXPECT_NEAR(p.smoothed_base_score, 0.065f, 1e-6f);

    // Depth 300 -> 200 in 0.1 s: the approach boost at once.
    KVInteractionEngagement e;
    // The first run only provides the depth to compare with. The second sees (300 - 200) / 0.1 =
    // 1000 per second, and a tenth of that, 100, enters the velocity after one step. Coming
    // closer, which is a falling depth, counts as positive.
    e.set_head_depth(300.0f);
    e.run(0.1f);
    e.set_head_depth(200.0f);
    e.run(0.1f);
    EXPECT_NEAR(e.approach_velocity(), 100.0, 1e-3);
    e.get_predictions(p);
    EXPECT_NEAR(p.approach_boost, 100.0f, 1e-4f);
}

// A step of zero length would divide the depth change by 0. Such a run must also not adopt 250 as
// the depth to compare with, or the approach would be lost: the next step still measures 300 - 250
// over 0.1 s, which is 500, and takes a tenth of it.
TEST(InteractionEngagement, RepeatedTimestampKeepsTheVelocityFinite) {
    KVInteractionEngagement e;
    e.set_head_depth(300.0f);
    e.run(0.1f);
    e.set_head_depth(250.0f);
    e.run(0.0f);  // same timestamp as the previous frame
    EXPECT_TRUE(std::isfinite(e.approach_velocity()));
    EXPECT_EQ(e.approach_velocity(), 0.0);
    e.run(0.1f);  // the change is measured against the next real step
    EXPECT_NEAR(e.approach_velocity(), 50.0, 1e-3);
    KVInteractionEngagementPredictions p;
    e.get_predictions(p);
    EXPECT_TRUE(std::isfinite(p.score));
    EXPECT_NEAR(p.approach_boost, 100.0f, 1e-4f);
}

// The face is the same steady one that earns the facing boost at frame 17. With a voice confidence
// of 0.9 it gets the speaking boost of 150 instead, so the two do not add up. The intent flag is
// tied to the final score, with 0.75 itself included.
TEST(InteractionEngagement, SpeakingBoostAndIntent) {
    KVInteractionEngagement e;
    KVInteractionEngagementPredictions p;
    for (int frame = 1; frame <= 17; ++frame) {
        steady_frontal(e);
        e.set_vvad_confidence(0.9f);
        e.run(0.1f);
    }
    e.get_predictions(p);
    EXPECT_NEAR(p.speaking_boost, 150.0f, 1e-3f);
    EXPECT_EQ(p.facing_boost, 0.0f);
    EXPECT_EQ(p.intent, p.score >= 0.75f);
}

// ---------------------------------------------------------------- affect

struct AffectFrame {
    // One frame's input for the affect network: x and y run in parallel over the 68 points, and
    // aus in parallel with names.
    std::vector<float> x, y, aus;
    std::vector<std::string> names;
};

// A relaxed frontal face: the library's level reference face (68 points) in image coordinates,
// about 200 pixels tall, with every action unit at 1.
AffectFrame neutral_face(float mouth_lift = 0.0f, float opening = 0.0f) {
    // Both arguments are in pixels of the 200-pixel face. mouth_lift raises the two mouth corners,
    // and a negative value lowers them. opening moves the lower lip down by its full amount and
    // the upper eyelids up by a quarter of it, so 16 opens the mouth by 16 and lifts the lids by
    // 4.
    std::string text;
    EXPECT_TRUE(decrypt_text_resource(models::head_pose_reference_model(), text));
    std::istringstream in(text);
    std::vector<float> v;
    float value = 0.0f;
    while (in >> value) v.push_back(value);
    EXPECT_EQ(v.size(), 136u);
    // A failed EXPECT does not end the function, so the vector is brought to 136 values to keep
    // the indexing below within bounds.
    v.resize(136, 0.0f);
    AffectFrame f;
    float top = 1e9f, bottom = -1e9f;
    for (int i = 0; i < 68; ++i) {
        top = std::min(top, v[2 * i + 1]);
        bottom = std::max(bottom, v[2 * i + 1]);
    }
    const float scale = 200.0f / (bottom - top);
    const bool up = v[2 * 8 + 1] < v[2 * 27 + 1];  // chin above the nose bridge: y grows upwards
    for (int i = 0; i < 68; ++i) {
        f.x.push_back(300.0f + scale * v[2 * i]);
        // Image rows grow downwards, so a reference whose y grows upwards is mirrored here. The
        // signs used below for lifting the mouth corners and opening the eyes depend on that.
        f.y.push_back(300.0f + (up ? -scale : scale) * v[2 * i + 1]);
    }
    f.y[48] -= mouth_lift;
    f.y[54] -= mouth_lift;
    for (int i : {56, 57, 58, 65, 66, 67}) f.y[i] += opening;
    for (int i : {37, 38, 43, 44}) f.y[i] -= opening / 4.0f;
    // The names are plain numbers and serve to match the count of the values. The position decides
    // the meaning: index 8 is the slot of AU12.
    for (int i = 0; i < 15; ++i) {
        f.aus.push_back(1.0f);
        f.names.push_back("AU" + std::to_string(i));
    }
    return f;
}

// A run needs 30 rows, though the network's input is fixed at 60. The rows sit at the end with the
// newest last, and the free places before them are zeros. A row holds 15 action units and 51
// points of two coordinates, 117 values. The published valence averages only the filled rows,
// since the network also produces values for the zero rows.
TEST(AffectNet, HistoryFillsAndRunsFromThirtyRows) {
    KVAffectNetAPI api;
    ASSERT_EQ(api.init(), 0);
    const AffectFrame f = neutral_face();
    KVAffectPredictions p;
    for (int i = 0; i < 29; ++i) ASSERT_EQ(api.add_frame_data(f.x, f.y, f.names, f.aus), 0);
    EXPECT_EQ(api.run(), 4);
    api.get_predictions(p);
    EXPECT_FALSE(p.valid);
    ASSERT_EQ(api.add_frame_data(f.x, f.y, f.names, f.aus), 0);
    ASSERT_EQ(api.run(), 0);
    api.get_predictions(p);
    EXPECT_TRUE(p.valid);
    std::vector<std::vector<float>> rows;
    api.get_features(rows);
    ASSERT_EQ(rows.size(), 60u);
    ASSERT_EQ(rows[0].size(), 117u);
    for (int r = 0; r < 30; ++r) EXPECT_EQ(rows[r], std::vector<float>(117, 0.0f)) << r;
    EXPECT_FLOAT_EQ(rows[30][0], 0.2f);  // AU value / 5
    std::vector<float> valence;
    api.get_raw_valence(valence);
    ASSERT_EQ(valence.size(), 60u);
    float mean = 0.0f;
    for (int r = 30; r < 60; ++r) mean += valence[r];
    EXPECT_NEAR(p.unclamped_valence, mean / 30.0f, 1e-5f);
    EXPECT_GE(p.valence, -1.0f);
    EXPECT_LE(p.valence, 1.0f);
}

// The first 17 points, the jaw line, are put at 1000 and -1000 to show that they do not affect the
// scaling. Each axis is scaled by its own range: x runs from 27 to 77 and y from 133 to 183 over
// points 17 to 67, so point 17 becomes (0, 1) and point 67 becomes (1, 0).
TEST(AffectNet, FeatureRowNormalisesThePointsFromSeventeenOn) {
    KVAffectNet net;
    cv::Mat points(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i) {
        points.at<float>(i, 0) = static_cast<float>(i < 17 ? 1000 : 10 + i);
        points.at<float>(i, 1) = static_cast<float>(i < 17 ? -1000 : 200 - i);
    }
    net.set_face_points(points);
    net.set_action_units(cv::Mat(1, 15, CV_32F, cv::Scalar(2.5f)));
    ASSERT_EQ(net.extract_features(), 0);
    const cv::Mat row = net.newest_row();
    ASSERT_EQ(row.cols, 117);
    EXPECT_FLOAT_EQ(row.at<float>(0, 0), 0.5f);
    EXPECT_NEAR(row.at<float>(0, 15), 0.0f, 1e-6f);  // x of point 17: the smallest
    EXPECT_NEAR(row.at<float>(0, 16), 1.0f, 1e-6f);  // y of point 17: the largest
    EXPECT_NEAR(row.at<float>(0, 115), 1.0f, 1e-6f);
    EXPECT_NEAR(row.at<float>(0, 116), 0.0f, 1e-6f);
    // An extraction uses up both the points and the action units, so data from one frame cannot be
    // paired with the next. The points are checked first, which is why they must be set again to
    // reach the message about the action units.
    std::string log = kvtest::capture_log([&] { EXPECT_EQ(net.extract_features(), 1); });
    EXPECT_NE(log.find("KVAFFECTNET: FACE POINTS NOT SET"), std::string::npos);
    net.set_face_points(points);
    log = kvtest::capture_log([&] { EXPECT_EQ(net.extract_features(), 1); });
    EXPECT_NE(log.find("KVAFFECTNET: ACTION UNITS NOT SET"), std::string::npos);
}

// In the last case 14 names and 14 values agree with each other and pass the count check, so only
// the check of the finished row's length can stop them. A short row in the history would break its
// fixed width of 117.
TEST(AffectNet, RefusesBadSizesAndRowsOfTheWrongLength) {
    KVAffectNetAPI api;
    ASSERT_EQ(api.init(), 0);
    AffectFrame f = neutral_face();
    struct Case {
        std::vector<float> x, y, aus;
        std::vector<std::string> names;
        const char* message;
    };
    std::vector<float> y67(f.y.begin(), f.y.end() - 1);
    std::vector<std::string> names14(f.names.begin(), f.names.end() - 1);
    std::vector<float> aus14(f.aus.begin(), f.aus.end() - 1);
    const Case cases[] = {
        {f.x, y67, f.aus, f.names,
         "Invalid face points data, size of x and y vectors must be the same and non-zero, x=68, y=67"},
        {{}, {}, f.aus, f.names, "x=0, y=0"},
        {f.x, f.y, f.aus, names14,
         "Invalid action unit predictions data, size must be non-zero and match the number of classes, classes=14, "
         "predictions=15"},
        {f.x, f.y, {}, {}, "classes=0, predictions=0"},
        {f.x, f.y, aus14, names14, "EXPECTED 117"},  // a row of 115 values
    };
    for (const Case& c : cases) {
        int rc = 0;
        const std::string log = kvtest::capture_log([&] { rc = api.add_frame_data(c.x, c.y, c.names, c.aus); });
        EXPECT_EQ(rc, 1) << c.message;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // Nothing was added: 29 good frames still leave the history one short.
    for (int i = 0; i < 29; ++i) ASSERT_EQ(api.add_frame_data(f.x, f.y, f.names, f.aus), 0);
    EXPECT_EQ(api.run(), 4);
    // A 61st row drops the first.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(api.add_frame_data(f.x, f.y, f.names, f.aus), 0);
    // 29 and 32 good frames make 61 rows, one more than the history holds. With 60 real rows no
    // zero padding is left, so the first row is no longer blank.
    ASSERT_EQ(api.run(), 0);
    std::vector<std::vector<float>> rows;
    api.get_features(rows);
    EXPECT_NE(rows[0], std::vector<float>(117, 0.0f));
    api.reset();
    EXPECT_EQ(api.run(), 4);
}

// The heuristic network answers in the right direction: valence with the mouth-corner lift and with
// AU12, arousal with eye and mouth opening.
TEST(AffectNet, HeuristicNetworkRespondsInTheRightDirection) {
    // A new component for each face keeps the history of one expression out of the next. Sixty
    // equal frames fill the whole window, so no padding takes part in the comparison.
    auto predict = [](const AffectFrame& f) {
        KVAffectNetAPI api;
        EXPECT_EQ(api.init(), 0);
        for (int i = 0; i < 60; ++i) EXPECT_EQ(api.add_frame_data(f.x, f.y, f.names, f.aus), 0);
        EXPECT_EQ(api.run(), 0);
        KVAffectPredictions p;
        api.get_predictions(p);
        return p;
    };
    const KVAffectPredictions base = predict(neutral_face());
    EXPECT_GT(base.valence, -0.6f);  // a relaxed face is not scored far from neutral
    EXPECT_LT(base.valence, 0.6f);
    EXPECT_GT(base.arousal, -0.6f);
    EXPECT_LT(base.arousal, 0.6f);
    // The two valence cues are tested apart: here only the mouth corners move, by 8 of about 200
    // pixels, and below only AU12 rises from 1 to 4.5 while the points stay as they are.
    const KVAffectPredictions smile = predict(neutral_face(8.0f));
    EXPECT_GT(smile.valence, base.valence + 0.05f);
    AffectFrame au12 = neutral_face();
    au12.aus[8] = 4.5f;
    EXPECT_GT(predict(au12).valence, base.valence + 0.05f);
    const KVAffectPredictions open = predict(neutral_face(0.0f, 16.0f));
    EXPECT_GT(open.arousal, base.arousal + 0.05f);
}

// The heuristic network reads its heights in the face's own frame (eye line and nose): a smiling,
// open-mouthed face scores the same whether its head rolls, where it sits in the frame, how large it
// is and however its x and y are stretched apart. Only a change of expression changes the scores.
TEST(AffectNet, HeuristicNetworkIsBlindToRollPlaceAndSize) {
    // Thirty equal frames are the fewest that a run accepts. The level face and the moved ones go
    // through the same number, so the padding is the same on both sides of each comparison.
    auto predict = [](const AffectFrame& f) {
        KVAffectNetAPI api;
        EXPECT_EQ(api.init(), 0);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(api.add_frame_data(f.x, f.y, f.names, f.aus), 0);
        EXPECT_EQ(api.run(), 0);
        KVAffectPredictions p;
        api.get_predictions(p);
        return p;
    };
    AffectFrame face = neutral_face(6.0f, 10.0f);
    face.aus[8] = 3.0f;  // AU12
    const KVAffectPredictions level = predict(face);
    struct Move {
        const char* what;
        float degrees, scale_x, scale_y, dx, dy;
    };
    // Scaling each axis by its own range already removes place, size and stretch from the
    // features, but a roll changes both ranges and mixes x with y. The rolled cases therefore
    // depend on the network's own use of the eye line and nose, and the last case combines the
    // effects.
    const Move moves[] = {
        {"rolled 20 degrees", 20, 1, 1, 0, 0},  {"rolled -20 degrees", -20, 1, 1, 0, 0},
        {"rolled 45 degrees", 45, 1, 1, 0, 0},  {"half the size, elsewhere", 0, 0.5f, 0.5f, -180, 90},
        {"stretched across", 0, 1.4f, 1, 0, 0}, {"rolled, smaller and moved", -15, 0.7f, 0.7f, 250, -120},
    };
    for (const Move& m : moves) {
        AffectFrame moved = face;
        // The face is turned about (300, 300), the origin at which the reference was placed, then
        // scaled and finally shifted. A point 100 to the right of that centre, rolled by 20
        // degrees, lands 94 to the right and 34 below it.
        const float c = std::cos(m.degrees * 3.14159265f / 180), s = std::sin(m.degrees * 3.14159265f / 180);
        for (size_t i = 0; i < face.x.size(); ++i) {
            const float x = face.x[i] - 300, y = face.y[i] - 300;
            moved.x[i] = 300 + m.dx + m.scale_x * (c * x - s * y);
            moved.y[i] = 300 + m.dy + m.scale_y * (s * x + c * y);
        }
        const KVAffectPredictions p = predict(moved);
        EXPECT_NEAR(p.valence, level.valence, 1e-4) << m.what;
        EXPECT_NEAR(p.arousal, level.arousal, 1e-4) << m.what;
        EXPECT_NEAR(p.dominance, level.dominance, 1e-4) << m.what;
    }
    // The mouth corners dropped by as much as the rolled face's corners moved: the score does change.
    EXPECT_LT(predict(neutral_face(-6.0f, 10.0f)).valence, level.valence - 0.1f);
}

}  // namespace

namespace {

using namespace tvk;

// The overlays draw into the caller's buffer, whatever its channel count, and only with something
// to show.
TEST(AffectOverlays, DrawIntoTheCallersBuffer) {
    for (uint16_t channels : {uint16_t{3}, uint16_t{4}}) {
        // An even grey canvas, kept unchanged as the reference, so that a difference from it can
        // only come from drawing. The overlays receive a bare pointer and the size, without a row
        // stride, so the rows must be contiguous, which a clone guarantees.
        cv::Mat blank(480, 640, CV_8UC(channels), cv::Scalar::all(90));

        cv::Mat image = blank.clone();
        KVAffectNetAPI affect;
        ASSERT_EQ(affect.init(), 0);
        affect.overlay(640, 480, channels, image.data);  // no result yet: nothing drawn
        EXPECT_EQ(cv::norm(image, blank, cv::NORM_INF), 0.0);
        const AffectFrame f = neutral_face();
        for (int i = 0; i < 30; ++i) ASSERT_EQ(affect.add_frame_data(f.x, f.y, f.names, f.aus), 0);
        ASSERT_EQ(affect.run(), 0);
        affect.overlay(640, 480, channels, image.data);
        EXPECT_GT(cv::norm(image, blank, cv::NORM_L1), 0.0);

        // Each component gets a new copy of the canvas. Otherwise the drawing left by the previous
        // one would satisfy the check by itself.
        image = blank.clone();
        KVConfusionAPI confusion;
        uint16_t w = 640, h = 480, c = channels;
        confusion.overlay(w, h, c, image.data);  // "CONFUSION: Accumulating data"
        EXPECT_GT(cv::norm(image, blank, cv::NORM_L1), 0.0);

        image = blank.clone();
        KVInteractionEngagementAPI engagement;
        // A single run is enough for the engagement overlay to have a score to show, unlike the
        // affect overlay, which needed 30 frames before its first result.
        engagement.run(0.1f);
        engagement.overlay(640, 480, channels, image.data, 540.0f, 100.0f);
        EXPECT_GT(cv::norm(image, blank, cv::NORM_L1), 0.0);
    }
}

}  // namespace
