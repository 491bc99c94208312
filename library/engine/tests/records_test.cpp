// Defaults of the per-face record, the context and the result-code fold rule.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "components/SDKFaceData.h"
#include "engine/KVTask.h"
#include "engine/SDKContext.h"
#include "output/CSVWriter.h"
#include "output/OverlayRenderer.h"
#include "runtime/KVResultCodes.h"

namespace tvk {
namespace {

// Pins down the rule that folds several result codes into one, and the values that a new
// SDKFaceData and a new SDKContext start with. The fold is checked over sequences, because the
// order of the codes matters; the records are checked field by field.
TEST(ResultCodes, FoldRule) {
    struct Case {
        std::vector<int> codes;
        int expected;
    };
    // The table shows that 0 never replaces a code, that 1 and 2 replace whatever came before,
    // even each other, and that 3 replaces 4 and 7 but not 1 or 2.
    const std::vector<Case> cases = {
        {{4, 3, 2, 4}, 2}, {{3, 4}, 3}, {{4, 0}, 4}, {{0, 0}, 0},    {{3, 1}, 1}, {{1, 3}, 1},
        {{2, 3}, 2},       {{1, 2}, 2}, {{2, 1}, 1}, {{3, 0, 4}, 3}, {{0, 7}, 7}, {{7, 3}, 3},
    };
    for (const auto& c : cases) {
        int running = 0;
        // For 4, 3, 2, 4 the running code goes 0, 4, 3, 2 and stays 2, as the last 4 is weaker.
        for (int code : c.codes) running = fold(running, code);
        EXPECT_EQ(running, c.expected) << ::testing::PrintToString(c.codes);
    }
}

TEST(SDKFaceDataRecord, DefaultsAreEmptyAndInvalid) {
    SDKFaceData r;
    EXPECT_EQ(r.pipeline_frame, 0u);
    EXPECT_EQ(r.face_id, 0);
    EXPECT_TRUE(r.detection_boxes.empty());
    EXPECT_FALSE(r.detection_valid);
    EXPECT_FALSE(r.face_points.valid);
    EXPECT_FALSE(r.face_orientation.valid);
    EXPECT_FALSE(r.face_position.valid);
    EXPECT_FALSE(r.has_tracked_box());
    EXPECT_FALSE(r.au_output.valid);
    EXPECT_FALSE(r.gaze.valid);
    EXPECT_FALSE(r.affect.valid);
    EXPECT_FALSE(r.reid.valid);
    EXPECT_EQ(r.reid.identity, nullptr);
    EXPECT_FALSE(r.vvad.valid);
    EXPECT_FALSE(r.attention.valid);
    EXPECT_EQ(r.attention.looked_at_area, "Unknown");
    EXPECT_FALSE(r.emotion_zones.valid);
    // The confidence starts at 1 although the zones are invalid, so the valid flag has to be read
    // first.
    EXPECT_FLOAT_EQ(r.emotion_zone_confidence, 1.0f);
    EXPECT_FALSE(r.mood.valid);
    EXPECT_FALSE(r.confusion.valid);
    EXPECT_EQ(r.image_quality.valid, 0);
    EXPECT_FALSE(r.imho_valid);
    EXPECT_FALSE(r.engagement.has_data);
}

TEST(SDKContextRecord, Defaults) {
    SDKContext c;
    EXPECT_EQ(c.frame, 0u);
    EXPECT_EQ(c.max_faces, 5u);
    EXPECT_EQ(c.nthreads, 0u);
    // A thread count of 0 still gives each component one thread.
    EXPECT_EQ(c.component_threads(), 1);
    EXPECT_TRUE(c.inference_increment);
    EXPECT_EQ(c.min_face_diagonal, 0);
    for (const auto& v : c.camera_transform) EXPECT_FALSE(v.has_value());
    for (const auto& v : c.look_ahead_angles) EXPECT_FALSE(v.has_value());
    EXPECT_FALSE(c.neutral_valence.has_value());
    // With 5 stable and 20 agreeing frames, a face is identified on its fifth good frame and
    // confirmed on its twenty-fifth.
    EXPECT_EQ(std::make_tuple(c.reid_max_angle, c.reid_stable_frames, c.reid_agree_frames), std::make_tuple(15, 5, 20));
    EXPECT_EQ(c.reid_update_interval, 75u);
    EXPECT_TRUE(c.neutral_data.empty());
}

}  // namespace
}  // namespace tvk
