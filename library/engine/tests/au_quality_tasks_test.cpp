// The action-unit task (output filters, neutral baseline, carry-forward) and the image-quality
// task with its ImHO scores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../components/tests/face_template.h"
#include "engine/KVActionUnitNetTask.h"
#include "engine/KVImageQualityTask.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

using kvtest::QuietLog;

// A record of the template face: both point sets, all landmarks visible, a head turned by yaw.
SDKFaceData template_face(float yaw = 0.0f, float pitch = 0.0f) {
    SDKFaceData r;
    KVFacePoints& p = r.face_points;
    kvtest::face_template_xy(p.x_68, p.y_68);
    // Builds the 66-point set from the 68-point one by dropping indices 60 and 64. Later points
    // move down: 61 becomes 60, and 65 becomes 63. An index into one set therefore must not be
    // used on the other from 60 upwards.
    for (int i = 0; i < 68; ++i) {
        if (i == 60 || i == 64) continue;
        p.x_66.push_back(p.x_68[i]);
        p.y_66.push_back(p.y_68[i]);
    }
    p.visibility_68.assign(68, true);
    p.visibility_66.assign(66, true);
    p.valid = true;
    r.face_orientation.yaw = yaw;
    r.face_orientation.pitch = pitch;
    r.face_orientation.valid = true;
    r.pipeline_frame = 2;
    return r;
}

// Wraps plain numbers as a network result whose clamped and unclamped values are equal. The names
// it makes, AU0, AU1 and so on, differ from the task's own AU01 style, which lets a test see whose
// names end up in the output.
KVActionUnitPredictions raw_units(const std::vector<float>& values, bool valid = true) {
    KVActionUnitPredictions p;
    for (size_t i = 0; i < values.size(); ++i) p.class_names.push_back("AU" + std::to_string(i));
    p.values = values;
    p.unclamped_values = values;
    p.valid = valid;
    return p;
}

// ---------------------------------------------------------------- ImHO

TEST(ImhoScores, FrontalPose) {
    struct Case {
        float yaw, pitch, score;
    };
    // The score is full up to yaw 35 with pitch 5, and is gone at yaw 45 or pitch -15. The sign of
    // the yaw does not matter. The last case fixes how the axes combine: 40 and 10 each give 0.603
    // alone but 0.5 together, which is neither the smaller of the two nor their product (about
    // 0.364).
    const std::vector<Case> cases = {
        {40, 0, 0.603f}, {-40, 0, 0.603f}, {30, 3, 1.0f},  {35, 5, 1.0f},  {45, 0, 0.0f},
        {50, 0, 0.0f},   {0, 10, 0.603f},  {0, -15, 0.0f}, {40, 10, 0.5f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(KVImageQualityTask::frontal_pose_score(c.yaw, c.pitch), c.score, 1e-3) << c.yaw << ", " << c.pitch;
    // NaN makes ordered comparisons false, so it could slip past range checks; an unusable angle
    // must give exactly 0, not NaN.
    EXPECT_EQ(KVImageQualityTask::frontal_pose_score(std::numeric_limits<float>::quiet_NaN(), 0), 0.0f);
}

TEST(ImhoScores, Rule) {
    struct Case {
        float frontal, visibility;
        bool acceptable;
        float score;
    };
    // The result is one of four steps: 0, 0.3, 0.6 or 1. A frontal score of 0 or a visibility of
    // 0.35 gives 0, while 0.36 is already enough for 0.3. The step to 0.6 includes its limits,
    // 0.15 frontal and 0.75 visibility; 0.14 or 0.74 falls back to 0.3. A full 1 needs a frontal
    // score of 1, as 0.99 gives only 0.6, and an unacceptable picture holds even a perfect pose at
    // 0.3.
    const std::vector<Case> cases = {
        {0.0f, 1.0f, true, 0.0f},   {1.0f, 0.35f, true, 0.0f}, {1.0f, 0.9f, true, 1.0f},
        {1.0f, 0.9f, false, 0.3f},  {0.99f, 1.0f, true, 0.6f}, {0.15f, 0.75f, true, 0.6f},
        {0.14f, 1.0f, true, 0.3f},  {1.0f, 0.74f, true, 0.3f}, {0.603f, 8.0f / 11, true, 0.3f},
        {0.5f, 0.36f, false, 0.3f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KVImageQualityTask::imho_score(c.frontal, c.visibility, c.acceptable), c.score)
            << c.frontal << ", " << c.visibility << ", " << c.acceptable;
}

TEST(ImhoScores, Visibility) {
    KVImageQualityTask task;
    struct Case {
        const char* what;
        std::vector<int> hidden;
        float score;
    };
    // The score is the share of 11 landmark groups that pass, so each failing group costs 1/11.
    // Hiding the 20 mouth points fails three groups and gives 8/11; two points of one eye fail two
    // groups and give 9/11. For the jaw, 9 visible points of 17 still pass and 8 do not.
    const std::vector<Case> cases = {
        {"everything visible", {}, 1.0f},
        {"the mouth hidden",
         {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67},
         8.0f / 11},
        {"one point of an eye hidden (5/6 visible passes)", {36}, 1.0f},
        {"two points of an eye hidden", {42, 43}, 9.0f / 11},
        {"half the jaw hidden still passes", {0, 1, 2, 3, 4, 5, 6, 7}, 1.0f},
        {"nine of seventeen jaw points hidden", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 10.0f / 11},
    };
    for (const Case& c : cases) {
        SDKFaceData r = template_face();
        for (int i : c.hidden) r.face_points.visibility_68[i] = false;
        EXPECT_FLOAT_EQ(task.compute_occlusion_score(r), c.score) << c.what;
        // The call also stores its result in the record it is given, so it is not a pure query.
        EXPECT_FLOAT_EQ(r.imho_visibility_score, c.score) << c.what;
    }
    SDKFaceData other = template_face();
    // A visibility list of the wrong length scores 0 as a whole; the groups are defined by
    // 68-point indices and cannot be looked up in 66 entries.
    other.face_points.visibility_68.resize(66);
    EXPECT_EQ(task.compute_occlusion_score(other), 0.0f);
}

// ---------------------------------------------------------------- image-quality task

TEST(ImageQualityTask, ScoresFollowThePoseAndTheLastVerdict) {
    QuietLog quiet;
    SDKContext ctx;
    KVImageQualityTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    cv::Mat face = kvtest::face_template_image();

    // Frame 0 runs: an acceptable, frontal, fully visible face scores 1.0.
    ctx.frame = 0;
    SDKFaceData prev;
    SDKFaceData cur = template_face();
    cur.detection_valid = true;
    cur.detection_box = {110, 140, 190, 200};
    // The calls follow the order of a frame: check the data, hand it over, ask whether this frame
    // is due, run, then publish into the record.
    ASSERT_TRUE(task.areDataRequirementsMet(cur, prev));
    ASSERT_EQ(task.addData(cur, prev, face), 0);
    ASSERT_TRUE(task.areTimeRequirementsMet(cur, prev, &ctx, face));
    ASSERT_EQ(task.run(face), 0);
    ASSERT_EQ(task.getPredictions(cur), 0);
    EXPECT_EQ(cur.image_quality.valid, 1);
    EXPECT_EQ(cur.image_quality.acceptable, 1);
    EXPECT_TRUE(cur.imho_valid);
    EXPECT_EQ(cur.imho_score, 1.0f);
    EXPECT_EQ(cur.imho_frontal_pose_score, 1.0f);
    EXPECT_EQ(cur.imho_visibility_score, 1.0f);
    EXPECT_EQ(cur.emotion_zone_confidence, 1.0f);

    // Frame 1 is skipped: the flags are carried, the ImHO block uses this frame's pose.
    ctx.frame = 1;
    // This record stays the previous one for the rest of the test, so the later frames all look
    // back to the good verdict of frame 0.
    prev = cur;
    SDKFaceData turned = template_face(40.0f, 0.0f);
    ASSERT_EQ(task.addData(turned, prev, face), 0);
    // On a skipped frame this call does more than answer: it also fills the record, so neither run
    // nor getPredictions follows. Calling it is what publishes the carried flags and the new
    // scores.
    EXPECT_FALSE(task.areTimeRequirementsMet(turned, prev, &ctx, face));
    EXPECT_EQ(turned.image_quality.acceptable, 1);
    EXPECT_EQ(turned.image_quality.valid, 1);
    EXPECT_TRUE(turned.imho_valid);
    EXPECT_NEAR(turned.imho_frontal_pose_score, 0.603f, 1e-3);
    // The pose score 0.603 is above 0.15 but below 1, the face is fully visible and the carried
    // verdict is acceptable, so the rule gives 0.6. The emotion-zone confidence takes the same
    // number.
    EXPECT_EQ(turned.imho_score, 0.6f);
    EXPECT_EQ(turned.emotion_zone_confidence, 0.6f);

    // Frame 2 without head angles: nothing computed, the block is zero and not valid.
    ctx.frame = 2;
    SDKFaceData no_pose = template_face();
    no_pose.face_orientation.valid = false;
    ASSERT_EQ(task.addData(no_pose, prev, face), 0);
    EXPECT_FALSE(task.areTimeRequirementsMet(no_pose, prev, &ctx, face));
    EXPECT_FALSE(no_pose.imho_valid);
    EXPECT_EQ(no_pose.imho_score, 0.0f);
    EXPECT_EQ(no_pose.emotion_zone_confidence, 0.0f);
    // The carried flags do not depend on the head angles, so they stay valid although the ImHO
    // block is not.
    EXPECT_EQ(no_pose.image_quality.valid, 1);

    // Frame 5 runs on a dark picture: not acceptable, so a frontal face scores 0.3.
    ctx.frame = 5;
    // Scaling by 0.15 turns a pixel of 200 into 30, which leaves the face in place and changes
    // only the brightness.
    cv::Mat dark = face * 0.15;
    SDKFaceData dim = template_face();
    ASSERT_EQ(task.addData(dim, prev, dark), 0);
    ASSERT_TRUE(task.areTimeRequirementsMet(dim, prev, &ctx, dark));
    ASSERT_EQ(task.run(dark), 0);
    task.getPredictions(dim);
    EXPECT_EQ(dim.image_quality.acceptable, 0);
    EXPECT_EQ(dim.image_quality.too_dark, 1);
    EXPECT_EQ(dim.imho_score, 0.3f);

    // No picture: 1.
    cv::Mat empty;
    EXPECT_EQ(task.run(empty), 1);
    // Every frame runs with inference increment off.
    ctx.inference_increment = false;
    ctx.frame = 3;
    // The context is consulted on each call, so switching the flag takes effect without another
    // init.
    EXPECT_TRUE(task.areTimeRequirementsMet(dim, prev, &ctx, face));
}

// ---------------------------------------------------------------- action-unit task

TEST(ActionUnitTask, ClassesAndFilters) {
    KVActionUnitNetTask task;
    ASSERT_EQ(task.classNames().size(), 15u);  // known from construction, before init
    EXPECT_EQ(task.classNames().front(), "AU01");
    EXPECT_EQ(task.classNames().back(), "AU45");
    SDKContext ctx;
    ASSERT_EQ(task.init(&ctx), 0);
    ASSERT_EQ(task.filterCount(), 15u);
    EXPECT_EQ(task.filter(0)->get_name(), "AU01_FILTER");
    EXPECT_EQ(task.filter(14)->get_name(), "AU45_FILTER");
    EXPECT_EQ(task.filter(3)->get_type(), KV_SIGNAL_FILTER_PERCENTILE);

    // The default target 0.2 corrects from the fifth frame on; target 0 passes the values; a
    // negative target rebuilds the filters with the default.
    auto fifth_output = [&](KVActionUnitNetTask& t) {
        KVActionUnitPredictions out;
        for (float v : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f})
            t.init_output_au_data("", raw_units(std::vector<float>(15, v)), out);
        return out.values[7];
    };
    // The correction takes 0.672 off the last input of 4; with target 0 the same sequence ends at
    // 4 unchanged.
    EXPECT_NEAR(fifth_output(task), 3.328f, 1e-5);
    task.init_filters(0.0f);
    EXPECT_NEAR(fifth_output(task), 4.0f, 1e-6);
    task.init_filters(-1.0f);
    EXPECT_NEAR(fifth_output(task), 3.328f, 1e-5);
}

TEST(ActionUnitTask, NeutralBaseline) {
    QuietLog quiet;
    // The task keeps the address given to init and reads neutral data through it later, so the
    // context is declared first and thereby destroyed last. Changes made to it between calls are
    // seen at once.
    SDKContext ctx;
    KVActionUnitNetTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    struct Case {
        float raw, neutral, published;
    };
    // A neutral value is subtracted and the rest stretched back over the 0 to 5 scale: with
    // neutral 1 the divisor is (5 - 1) / 5 = 0.8, so 3 becomes 2.5. Neutral 5 would make the
    // divisor 0, which is why it has its own rule. A NaN neutral publishes 0 and does not spread
    // into the output.
    const std::vector<Case> cases = {
        {3.0f, 1.0f, 2.5f},  // (3 - 1) / 0.8
        {3.0f, 5.0f, 0.0f},  // d = 0: max(3 - 5, 0)
        {0.5f, 1.0f, 0.0f},  // below the neutral value
        {3.0f, 0.0f, 3.0f},
        {3.0f, 7.0f, 0.0f},   // a neutral value above the scale counts as 5
        {3.0f, -1.0f, 3.0f},  // one below it as 0
        {3.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const Case& c : cases) {
        ctx.neutral_data["face"].action_units.assign(15, c.neutral);
        KVActionUnitPredictions out;
        task.init_output_au_data("face", raw_units(std::vector<float>(15, c.raw)), out);
        ASSERT_EQ(out.values.size(), 15u);
        EXPECT_NEAR(out.values[0], c.published, 1e-6) << c.raw << " against " << c.neutral;
        // The unclamped list keeps the network's value, untouched by the baseline.
        EXPECT_EQ(out.unclamped_values[0], c.raw);
        EXPECT_TRUE(out.valid);
        // The input was named AU0 to AU14, so this shows that the output gets the task's names.
        EXPECT_EQ(out.class_names, task.classNames());
    }
    // The baseline frames neither feed nor read the filters.
    EXPECT_TRUE(std::isinf(task.filter(0)->fetch_output_value()));
    // An unknown face uses the filters.
    KVActionUnitPredictions out;
    task.init_output_au_data("someone else", raw_units(std::vector<float>(15, 2.0f)), out);
    EXPECT_EQ(task.filter(0)->fetch_output_value(), 2.0f);

    // A neutral list shorter than the result is an error that leaves the output as it was.
    ctx.neutral_data["face"].action_units.assign(10, 1.0f);
    // The single value is a marker: if the failed call had cleared or partly written the output
    // before throwing, the check after it would not find it.
    KVActionUnitPredictions kept = raw_units({1.0f});
    EXPECT_THROW(task.init_output_au_data("face", raw_units(std::vector<float>(15, 3.0f)), kept), std::out_of_range);
    EXPECT_EQ(kept.values, std::vector<float>{1.0f});
}

TEST(ActionUnitTask, FiltersSeeOnlyWholeValidResults) {
    QuietLog quiet;
    SDKContext ctx;
    KVActionUnitNetTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    KVActionUnitPredictions out;
    task.init_output_au_data("", raw_units(std::vector<float>(15, 1.0f), false), out);
    EXPECT_FALSE(out.valid);
    EXPECT_TRUE(std::isinf(task.filter(0)->fetch_output_value()));

    ::testing::internal::CaptureStderr();
    // Three values are marked valid but there are fifteen filters. The result is refused as a
    // whole: even filter 0, for which a value exists, stays unfed, so the filters cannot drift
    // apart in history length.
    task.init_output_au_data("", raw_units({1.0f, 2.0f, 3.0f}), out);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.valid);
    EXPECT_TRUE(std::isinf(task.filter(0)->fetch_output_value()));

    task.init_output_au_data("", raw_units(std::vector<float>(15, 1.5f)), out);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(task.filter(14)->fetch_output_value(), 1.5f);
}

TEST(ActionUnitTask, RunsOnAFaceAndPublishesThroughTheFilters) {
    QuietLog quiet;
    SDKContext ctx;
    KVActionUnitNetTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    cv::Mat face = kvtest::face_template_image();
    SDKFaceData prev;
    // Six frames are one more than the filters need before they start to correct, and doubling k
    // keeps the frame numbers even, so each of them runs.
    for (int k = 0; k < 6; ++k) {
        SDKFaceData cur = template_face();
        ASSERT_TRUE(task.areDataRequirementsMet(cur, prev));
        ASSERT_EQ(task.addData(cur, prev, face), 0);
        ctx.frame = 2 * static_cast<uint64_t>(k);
        ASSERT_TRUE(task.areTimeRequirementsMet(cur, prev, &ctx, face));
        ASSERT_EQ(task.run(face), 0);
        ASSERT_EQ(task.getPredictions(cur), 0);
        ASSERT_TRUE(cur.au_raw.valid);
        ASSERT_TRUE(cur.au_output.valid);
        ASSERT_EQ(cur.au_output.values.size(), 15u);
        // The filtered output still carries the network's own values beside the corrected ones.
        EXPECT_EQ(cur.au_output.unclamped_values, cur.au_raw.values);
        for (float v : cur.au_output.values) {
            EXPECT_GE(v, 0.0f);
            EXPECT_LE(v, 5.0f);
        }
        // The same face every frame: from the fifth frame the baseline removes most of each value.
        if (k >= 4) {
            EXPECT_LT(cur.au_output.values[0], cur.au_raw.values[0]);
        }
        prev = cur;
    }

    // Odd frames carry the last result, validity included.
    ctx.frame = 13;
    SDKFaceData skipped = template_face();
    EXPECT_FALSE(task.areTimeRequirementsMet(skipped, prev, &ctx, face));
    EXPECT_EQ(skipped.au_output.values, prev.au_output.values);
    EXPECT_TRUE(skipped.au_output.valid);

    // A failed run resets the filters.
    SDKFaceData broken = template_face();
    // Only the 66-point lists are cut, both to the same length, while the 68-point set stays
    // whole; the run depends on the former and fails with 1.
    broken.face_points.x_66.resize(20);
    broken.face_points.y_66.resize(20);
    ASSERT_EQ(task.addData(broken, prev, face), 0);
    EXPECT_EQ(task.run(face), 1);
    SDKFaceData again = template_face();
    task.addData(again, prev, face);
    ASSERT_EQ(task.run(face), 0);
    task.getPredictions(again);
    // Without the reset the six earlier frames of this face would still pull the first value below
    // the raw one, as the loop above showed.
    EXPECT_EQ(again.au_output.values, again.au_raw.values);  // a fresh history passes the first values

    // An enrolled face whose neutral list is too short: logged, the output stays as it was.
    KVUserReidentificationIdentity identity(1, KVUserReidentificationFeatureData{}, "Ada", "abc");
    ctx.neutral_data["abc"].action_units.assign(3, 1.0f);
    SDKFaceData known = template_face();
    known.reid.valid = true;
    known.reid.identity = &identity;
    task.addData(known, prev, face);
    ASSERT_EQ(task.run(face), 0);
    ::testing::internal::CaptureStderr();
    // The short list makes init_output_au_data throw, as in the baseline test, but getPredictions
    // catches that, logs it and still returns 0. A caller has to look at au_output.valid to
    // notice; the raw result is published regardless.
    EXPECT_EQ(task.getPredictions(known), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("KVActionUnitNetTask"), std::string::npos);
    EXPECT_FALSE(known.au_output.valid);
    EXPECT_TRUE(known.au_output.values.empty());
    EXPECT_TRUE(known.au_raw.valid);
    // With a whole neutral list the baseline applies.
    ctx.neutral_data["abc"].action_units.assign(15, 0.0f);
    // The last result is still held by the task, so it can be published again without another run.
    // Neutral values of 0 subtract nothing and divide by 1, so the output equals the raw values
    // and bypasses the filters.
    task.getPredictions(known);
    EXPECT_TRUE(known.au_output.valid);
    EXPECT_EQ(known.au_output.values, known.au_raw.values);
}

}  // namespace
}  // namespace tvk
