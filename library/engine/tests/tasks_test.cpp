// The analysis tasks' own rules: face box choice and clamping, load sharing with inference
// increment, carrying results forward, the visual-voice interval ring and the engagement inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/FacePipeline.h"
#include "engine/KVActionUnitNetTask.h"
#include "engine/KVAffectNetTask.h"
#include "engine/KVAttentionTask.h"
#include "engine/KVConfusionTask.h"
#include "engine/KVEmotionZonesTask.h"
#include "engine/KVFaceTrackNetTask.h"
#include "engine/KVGazeNetTask.h"
#include "engine/KVImageQualityTask.h"
#include "engine/KVInteractionEngagementTask.h"
#include "engine/KVMoodTask.h"
#include "engine/KVTaskUtils.h"
#include "engine/KVVisualVoiceDetectTask.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {
namespace {

TEST(FaceBox, ClampingTable) {
    const kvtest::LogLevel warnings(KV_LOG_WARNINGS);  // the warnings are part of what is checked
    struct Case {
        // The first case loses the 10 columns left of the image: x becomes 0 and width 40 - 10 =
        // 30. At x = -50 the width would be 40 - 50 = -10, so the whole box is replaced by {0, 0,
        // 1, 1} with a warning. A side of 0 or less in the input ends the same way. No image size
        // is passed in, so only the left and top edges are cut.
        KVBoundingBox in, out;
        bool warns;
    } cases[] = {
        {{-10, 5, 40, 40}, {0, 5, 30, 40}, false}, {{5, -10, 40, 40}, {5, 0, 40, 30}, false},
        {{0, 0, 40, 40}, {0, 0, 40, 40}, false},   {{-50, 5, 40, 40}, {0, 0, 1, 1}, true},
        {{10, 10, 0, 40}, {0, 0, 1, 1}, true},     {{10, 10, -3, 40}, {0, 0, 1, 1}, true},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        // Output is captured per case, so a warning is tied to its own box and its absence is
        // checked as well.
        EXPECT_EQ(clampFaceBox(c.in), c.out);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("KVTask | WARNING | Warning: Invalid bounding box for face detection") != std::string::npos,
                  c.warns)
            << out;
    }
    ::testing::internal::CaptureStdout();
    // The message reports the box as it stands after the cut but before the replacement, hence x 0
    // and width -10.
    clampFaceBox({-50, 5, 40, 40});
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "x: 0, y: 5, width: -10, height: 40 (API can't handle values <= 0), setting to (0,0,1,1)"),
              std::string::npos);
}

// Goes from the weakest source to the strongest: previous tracked box, previous detection, current
// tracked box, current detection. Each step leaves the weaker boxes in place, so a pass proves
// precedence and not just presence.
TEST(FaceBox, ChoiceOrder) {
    const KVBoundingBox a{1, 1, 10, 10}, b{2, 2, 20, 20}, c{3, 3, 30, 30}, d{4, 4, 40, 40};
    SDKFaceData cur, prev;
    // With no usable box in either record the result is a default box.
    EXPECT_EQ(chooseFaceBox(cur, prev), KVBoundingBox{});
    prev.tracked_box = d;
    EXPECT_EQ(chooseFaceBox(cur, prev), d);
    prev.detection_valid = true;
    prev.detection_box = c;
    EXPECT_EQ(chooseFaceBox(cur, prev), c);
    cur.tracked_box = {9, 9, 0, 5};  // a side of 0 does not count
    EXPECT_EQ(chooseFaceBox(cur, prev), c);
    cur.tracked_box = b;
    EXPECT_EQ(chooseFaceBox(cur, prev), b);
    cur.detection_valid = true;
    cur.detection_box = a;
    EXPECT_EQ(chooseFaceBox(cur, prev), a);
}

TEST(TrackingTask, DataRuleAndChosenBox) {
    KVFaceTrackNetTask task;
    SDKContext ctx;
    ASSERT_EQ(task.init(&ctx), 0);
    SDKFaceData cur, prev;
    EXPECT_FALSE(task.areDataRequirementsMet(cur, prev));
    // A tracked box of the previous frame is enough to run; no detection is needed.
    prev.tracked_box = {-10, 5, 40, 40};
    EXPECT_TRUE(task.areDataRequirementsMet(cur, prev));
    cv::Mat image;
    EXPECT_EQ(task.addData(cur, prev, image), 0);
    // The task keeps the box already clamped: x goes from -10 to 0 and the width from 40 to 30.
    EXPECT_EQ(task.faceBox(), (KVBoundingBox{0, 5, 30, 40}));
}

// A tracker that never started has no worker: the task reports failure and never waits on it.
TEST(TrackingTask, WithoutAStartedTrackerRunFailsAndNothingIsAwaited) {
    KVFaceTrackNetTask task;  // not initialised
    SDKFaceData cur, prev;
    cur.detection_valid = true;
    cur.detection_box = {10, 10, 50, 50};
    cv::Mat frame(64, 64, CV_8UC3, cv::Scalar::all(5));
    // The data rule and addData both work without init, so the failure first shows in run.
    ASSERT_TRUE(task.areDataRequirementsMet(cur, prev));
    EXPECT_EQ(task.addData(cur, prev, frame), 0);
    EXPECT_EQ(task.run(frame), 1);
    // Set to true beforehand so that the check below proves getPredictions clears it, which a
    // default record could not show.
    cur.face_points.valid = true;
    EXPECT_EQ(task.getPredictions(cur), 0);  // returns at once
    EXPECT_FALSE(cur.face_points.valid);
    EXPECT_FALSE(cur.face_orientation.valid);
}

// Load sharing: which frames each task runs on with inference increment on, and that a skipped
// frame carries the previous group forward, validity included.
TEST(InferenceIncrement, SchedulingTable) {
    SDKContext ctx;
    KVActionUnitNetTask au;
    KVGazeNetTask gaze;
    KVAffectNetTask affect;
    KVVisualVoiceDetectTask vvad;
    KVImageQualityTask quality;
    cv::Mat image;
    std::string runs_au, runs_gaze, runs_affect, runs_vvad, runs_quality;
    // Ten frames cover the two-frame patterns five times and the five-frame patterns twice.
    for (uint64_t frame = 0; frame < 10; ++frame) {
        ctx.frame = frame;
        // Fresh records on each frame: whatever is in cur after the calls was put there by those
        // calls and not by an earlier frame.
        SDKFaceData cur, prev;
        prev.au_output = {{"AU01"}, {2.0f}, {2.5f}, true};
        prev.gaze.yaw = 12.0f;
        prev.gaze.valid = true;
        prev.affect.valence = 0.5f;
        prev.affect.valid = true;
        prev.vvad = {true, 0.9f, true};
        prev.image_quality.acceptable = 1;
        prev.image_quality.valid = 1;

        auto mark = [](bool runs) { return runs ? 'R' : '.'; };
        // areTimeRequirementsMet does two things: it says whether the task runs on this frame and,
        // if not, copies the task's group from prev into cur. On a frame where it runs, cur stays
        // invalid until the task fills it.
        const bool a = au.areTimeRequirementsMet(cur, prev, &ctx, image);
        const bool g = gaze.areTimeRequirementsMet(cur, prev, &ctx, image);
        const bool f = affect.areTimeRequirementsMet(cur, prev, &ctx, image);
        const bool v = vvad.areTimeRequirementsMet(cur, prev, &ctx, image);
        const bool q = quality.areTimeRequirementsMet(cur, prev, &ctx, image);
        runs_au += mark(a);
        runs_gaze += mark(g);
        runs_affect += mark(f);
        runs_vvad += mark(v);
        runs_quality += mark(q);
        // Carried forward exactly when skipped.
        EXPECT_EQ(cur.au_output.valid, !a);
        if (!a) {
            EXPECT_EQ(cur.au_output.unclamped_values, prev.au_output.unclamped_values);
        }
        EXPECT_EQ(cur.gaze.valid, !g);
        if (!g) {
            EXPECT_EQ(cur.gaze.yaw, 12.0f);
        }
        EXPECT_EQ(cur.affect.valid, !f);
        EXPECT_EQ(cur.vvad.valid, !v);
        // This valid field is compared as a number, unlike the bool flags of the other groups.
        EXPECT_EQ(cur.image_quality.valid, q ? 0 : 1);
    }
    // The position in each string is the frame number. Action units and gaze take the even frames
    // and affect the odd ones, so those networks alternate; visual voice runs on frames 2 and 7,
    // image quality on 0 and 5. No frame carries more than three of the five: frame 0 has action
    // units, gaze and quality.
    EXPECT_EQ(runs_au, "R.R.R.R.R.");
    EXPECT_EQ(runs_gaze, "R.R.R.R.R.");
    EXPECT_EQ(runs_affect, ".R.R.R.R.R");
    EXPECT_EQ(runs_vvad, "..R....R..");
    EXPECT_EQ(runs_quality, "R....R....");

    // With inference increment off every task runs on every frame.
    ctx.inference_increment = false;
    // Repeats the same frame numbers, including those skipped above, such as frame 1 for action
    // units.
    for (uint64_t frame = 0; frame < 10; ++frame) {
        ctx.frame = frame;
        SDKFaceData cur, prev;
        EXPECT_TRUE(au.areTimeRequirementsMet(cur, prev, &ctx, image));
        EXPECT_TRUE(gaze.areTimeRequirementsMet(cur, prev, &ctx, image));
        EXPECT_TRUE(affect.areTimeRequirementsMet(cur, prev, &ctx, image));
        EXPECT_TRUE(vvad.areTimeRequirementsMet(cur, prev, &ctx, image));
        EXPECT_TRUE(quality.areTimeRequirementsMet(cur, prev, &ctx, image));
    }
}

// Checks what happens when a task's inputs are missing. Unlike a frame skipped for load sharing,
// which carries validity forward, a failed data rule keeps the previous numbers but marks them
// invalid, so old values are not taken for a result of this frame.
TEST(DataRules, FailingRulesKeepValuesButNotValidity) {
    SDKFaceData cur, prev;
    prev.affect = {0.4f, -0.2f, 0.1f, 0.4f, -0.2f, 0.1f, true};
    prev.au_output = {{"AU01", "AU02"}, {1.0f, 2.0f}, {1.5f, 2.5f}, true};
    KVAffectNetTask affect;
    KVActionUnitNetTask au;
    // cur is empty, so the rule fails; the call itself copies the numbers from prev.
    EXPECT_FALSE(affect.areDataRequirementsMet(cur, prev));
    EXPECT_EQ(cur.affect.valence, 0.4f);
    EXPECT_EQ(cur.affect.arousal, -0.2f);
    EXPECT_FALSE(cur.affect.valid);
    EXPECT_FALSE(au.areDataRequirementsMet(cur, prev));
    EXPECT_EQ(cur.au_output.values, prev.au_output.values);
    EXPECT_EQ(cur.au_output.class_names, prev.au_output.class_names);
    EXPECT_FALSE(cur.au_output.valid);

    // The other rules are plain conditions on the record.
    SDKFaceData r;
    // These tasks are never initialised, as their rules read only the record. r is filled group by
    // group, and each dependent rule is checked as false before its inputs arrive and as true
    // afterwards.
    KVGazeNetTask gaze;
    KVAttentionTask attention;
    KVEmotionZonesTask zones;
    KVMoodTask mood;
    KVConfusionTask confusion;
    KVImageQualityTask quality;
    KVInteractionEngagementTask engagement;
    KVVisualVoiceDetectTask vvad;
    // Image quality passes on an empty record: it needs no landmarks.
    EXPECT_TRUE(quality.areDataRequirementsMet(r, prev));
    EXPECT_FALSE(vvad.areDataRequirementsMet(r, prev));
    EXPECT_FALSE(engagement.areDataRequirementsMet(r, prev));
    r.face_points.valid = true;
    EXPECT_TRUE(vvad.areDataRequirementsMet(r, prev));
    EXPECT_TRUE(engagement.areDataRequirementsMet(r, prev));
    // Landmarks alone are not enough for gaze; it passes once head orientation and action units
    // are valid too.
    EXPECT_FALSE(gaze.areDataRequirementsMet(r, prev));
    r.face_orientation.valid = true;
    r.au_output.valid = true;
    EXPECT_TRUE(gaze.areDataRequirementsMet(r, prev));
    // Attention needs more than gaze's own inputs: it passes after the gaze result and the face
    // position are set.
    EXPECT_FALSE(attention.areDataRequirementsMet(r, prev));
    r.gaze.valid = true;
    r.face_position.valid = true;
    EXPECT_TRUE(attention.areDataRequirementsMet(r, prev));
    // Emotion zones, mood and confusion still fail with landmarks, action units and gaze all
    // valid. Setting affect is what lets the three pass.
    EXPECT_FALSE(zones.areDataRequirementsMet(r, prev));
    EXPECT_FALSE(mood.areDataRequirementsMet(r, prev));
    EXPECT_FALSE(confusion.areDataRequirementsMet(r, prev));
    r.affect.valid = true;
    EXPECT_TRUE(zones.areDataRequirementsMet(r, prev));
    EXPECT_TRUE(mood.areDataRequirementsMet(r, prev));
    EXPECT_TRUE(confusion.areDataRequirementsMet(r, prev));
}

// A head turned past the confusion limits leaves the face without a score on that frame; it is no
// failure of the frame (code 2 would fold into the frame's result as "not initialised").
TEST(ConfusionTask, AHeadPastItsLimitsIsAFaceWithoutAScoreNotAFailedFrame) {
    SDKContext ctx;
    struct Case {
        float yaw, pitch, roll;
        int code;
        bool valid;
    };
    // Each turned head leaves the other two angles at 0, so each axis is shown to block the score
    // alone. The negative roll shows that its limit is not just an upper bound.
    for (const Case& c :
         {Case{0.0f, 0.0f, 0.0f, KV_OK, true}, Case{0.0f, 17.5f, 0.0f, KV_NOT_READY, false},
          Case{40.0f, 0.0f, 0.0f, KV_NOT_READY, false}, Case{0.0f, 0.0f, -50.0f, KV_NOT_READY, false}}) {
        // A new task per case, so that frames queued for one head position do not count towards
        // the next.
        KVConfusionTask task;
        ASSERT_EQ(task.init(&ctx), 0);
        SDKFaceData cur, prev;
        cur.au_output.values.assign(18, 1.0f);
        cur.face_orientation.yaw = c.yaw;
        cur.face_orientation.pitch = c.pitch;
        cur.face_orientation.roll = c.roll;
        cv::Mat image;
        int code = KV_OK;
        // The sequence needs 30 frames. The first 29 calls report KV_NOT_READY whatever the head
        // does, so only the code of the last call tells a head within the limits from one past
        // them.
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(task.addData(cur, prev, image), 0);
            code = task.run(image);
            if (i < 29) {
                EXPECT_EQ(code, KV_NOT_READY);
            }
        }
        EXPECT_EQ(code, c.code) << "head " << c.yaw << ", " << c.pitch << ", " << c.roll;
        // Without a score getPredictions is not called, and cur.confusion keeps its default
        // invalid state.
        if (code == KV_OK) {
            EXPECT_EQ(task.getPredictions(cur), 0);
        }
        EXPECT_EQ(cur.confusion.valid, c.valid);
        // KV_OK stands for the frame's result so far; folding this code into it must not make the
        // frame look uninitialised.
        EXPECT_NE(fold(KV_OK, code), KV_NOT_INITIALISED);
    }
}

TEST(VisualVoiceTask, IntervalRing) {
    KVVisualVoiceDetectTask task;
    SDKContext ctx;
    task.init(&ctx);
    cv::Mat image;
    // With no intervals recorded the mean is 0, not a division by zero.
    EXPECT_EQ(task.meanInterval(), 0.0f);
    SDKFaceData prev, cur;
    cur.face_points.valid = true;
    cur.face_points.x_68 = {1.0f};
    cur.face_points.y_68 = {2.0f};
    for (int i = 0; i < 10; ++i) {
        // Each prev continues from the last cur: 1000 to 1033, then 1033 to 1066, which gives ten
        // intervals of 33 ms.
        prev.timestamp_ms = 1000 + 33 * i;
        cur.timestamp_ms = prev.timestamp_ms + 33;
        ASSERT_EQ(task.addData(cur, prev, image), 0);
    }
    EXPECT_FLOAT_EQ(task.meanInterval(), 33.0f);
    EXPECT_EQ(task.queuedFrames(), 10u);
    // run empties the frame queue but leaves the intervals, which the mean checked below depends
    // on.
    task.run(image);
    EXPECT_EQ(task.queuedFrames(), 0u);

    // A timestamp that goes backwards counts as no time, not as a huge interval.
    prev.timestamp_ms = 5000;
    cur.timestamp_ms = 4000;
    task.addData(cur, prev, image);
    // The ring holds ten intervals, so the new 0 pushes out the oldest 33: (9 * 33 + 0) / 10 =
    // 29.7. With an eleventh slot the mean would be 330 / 11 = 30.
    EXPECT_FLOAT_EQ(task.meanInterval(), 29.7f);

    // Unlike run, reset drops the intervals together with the queued frames.
    task.reset();
    EXPECT_EQ(task.meanInterval(), 0.0f);
    EXPECT_EQ(task.queuedFrames(), 0u);
}

TEST(EngagementTask, InputsNeedFortyEightLandmarksAndElapsedNeverUnderflows) {
    KVInteractionEngagementTask task;
    SDKContext ctx;
    task.init(&ctx);
    cv::Mat image;
    SDKFaceData cur, prev;
    cur.face_points.valid = true;
    // One short of the 48 needed: index 47, the last eye landmark, would be missing.
    cur.face_points.x_68.assign(47, 0.0f);
    cur.face_points.y_68.assign(47, 0.0f);
    ::testing::internal::CaptureStderr();
    // stderr is captured to keep the output of this expected failure out of the test log; its text
    // is not checked.
    EXPECT_EQ(task.addData(cur, prev, image), 1);
    ::testing::internal::GetCapturedStderr();

    cur.face_points.x_68.assign(68, 0.0f);
    cur.face_points.y_68.assign(68, 0.0f);
    // Distinct x values give the eyes a width: corners 42 and 45 lie 3 apart, where all zeros
    // would put them on one point.
    for (int i = 0; i < 68; ++i) cur.face_points.x_68[i] = static_cast<float>(i);
    prev.timestamp_ms = 2000;
    cur.timestamp_ms = 2500;
    EXPECT_EQ(task.addData(cur, prev, image), 0);
    // 2500 - 2000 = 500 ms, reported as 0.5 s.
    EXPECT_FLOAT_EQ(task.elapsedSeconds(), 0.5f);
    // Now 500 ms before the previous frame. The data is still accepted, with the elapsed time held
    // at 0.
    cur.timestamp_ms = 1500;
    EXPECT_EQ(task.addData(cur, prev, image), 0);
    EXPECT_FLOAT_EQ(task.elapsedSeconds(), 0.0f);
}

TEST(EyeAspectRatios, FromTheLandmarkSet) {
    KVFacePoints p;
    // Landmarks that are not set below stay at the origin; only the twelve eye points matter here.
    p.x_68.assign(68, 0.0f);
    p.y_68.assign(68, 0.0f);
    // Right-hand eye (42-47): corners 6 apart, lids 2 apart -> (2 + 2) / (2 * 6).
    p.x_68[42] = 0;
    p.x_68[45] = 6;
    p.x_68[43] = 2;
    p.y_68[43] = -1;
    p.x_68[47] = 2;
    p.y_68[47] = 1;
    p.x_68[44] = 4;
    p.y_68[44] = -1;
    p.x_68[46] = 4;
    p.y_68[46] = 1;
    // Left-hand eye (36-41): corners 4 apart, lids 1 apart.
    p.x_68[36] = 0;
    // The pairs are 37 with 41 and 38 with 40, giving (1 + 1) / (2 * 4) = 0.25.
    p.x_68[39] = 4;
    p.x_68[37] = 1;
    p.y_68[37] = -0.5f;
    p.x_68[41] = 1;
    p.y_68[41] = 0.5f;
    p.x_68[38] = 3;
    p.y_68[38] = -0.5f;
    p.x_68[40] = 3;
    p.y_68[40] = 0.5f;
    float a = 0, b = 0;
    // The first output belongs to the eye at 42-47 and the second to the one at 36-41. The eyes
    // are given different ratios so that a swap would fail.
    ASSERT_TRUE(eyeAspectRatios(p, a, b));
    EXPECT_FLOAT_EQ(a, 4.0f / 12.0f);
    EXPECT_FLOAT_EQ(b, 2.0f / 8.0f);
    float x = 0, y = 0;
    ASSERT_TRUE(pupilsPosition(p, x, y));
    // 3 is the centre of the eye at 42-47: (0 + 2 + 4 + 6 + 4 + 2) / 6. The other eye is centred
    // at 2 and both together at 2.5, so the position comes from the first eye alone.
    EXPECT_FLOAT_EQ(x, 3.0f);
    EXPECT_FLOAT_EQ(y, 0.0f);
}

// The product's eleven tasks in their slots; while their components are not built they leave
// their result groups invalid instead of inventing values.
TEST(ProductTasks, SlotsAndNoInventedResults) {
    kvtest::LogLevel quiet(KV_LOG_ERRORS);
    SDKContext ctx;
    FacePipeline p;
    ASSERT_EQ(p.init(&ctx, 0), 0);
    // dynamic_cast gives null if a slot holds another type, so this fixes the order of the slots.
    // Results that other tasks need sit in lower slots: action units (1) before gaze (2), gaze
    // before attention (5), affect (3) before emotion zones, mood and confusion (6 to 8).
    EXPECT_NE(dynamic_cast<KVFaceTrackNetTask*>(p.getSlotTask(0)), nullptr);
    EXPECT_NE(dynamic_cast<KVActionUnitNetTask*>(p.getSlotTask(1)), nullptr);
    EXPECT_NE(dynamic_cast<KVGazeNetTask*>(p.getSlotTask(2)), nullptr);
    EXPECT_NE(dynamic_cast<KVAffectNetTask*>(p.getSlotTask(3)), nullptr);
    EXPECT_NE(dynamic_cast<KVVisualVoiceDetectTask*>(p.getSlotTask(4)), nullptr);
    EXPECT_NE(dynamic_cast<KVAttentionTask*>(p.getSlotTask(5)), nullptr);
    EXPECT_NE(dynamic_cast<KVEmotionZonesTask*>(p.getSlotTask(6)), nullptr);
    EXPECT_NE(dynamic_cast<KVMoodTask*>(p.getSlotTask(7)), nullptr);
    EXPECT_NE(dynamic_cast<KVConfusionTask*>(p.getSlotTask(8)), nullptr);
    EXPECT_NE(dynamic_cast<KVImageQualityTask*>(p.getSlotTask(9)), nullptr);
    EXPECT_NE(dynamic_cast<KVInteractionEngagementTask*>(p.getSlotTask(10)), nullptr);

    // A frame of one flat colour shows no face; the box set below is the only sign of one.
    cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(9)), previous = frame.clone();
    bool points_seen = false;
    for (uint64_t f = 1; f <= 6; ++f) {
        ctx.frame = f;
        // Starts empty on each frame, so a valid group was either produced or carried forward by
        // this call.
        SDKFaceData cur;
        cur.pipeline_frame = f;
        cur.detection_valid = true;
        cur.detection_box = {10, 10, 20, 20};
        // Analyses over a sequence of frames report 4 (not ready) while the sequence fills.
        const int code = p.runAllTasks(cur, frame, previous);
        EXPECT_TRUE(code == KV_OK || code == KV_NOT_READY) << code;
        // The tracker is built (its own tests cover it): whatever it reports is a whole landmark set.
        if (cur.face_points.valid) {
            EXPECT_EQ(cur.face_points.x_68.size(), 68u);
        }
        // Action units and image quality are built too (their own tests cover them): what they
        // publish is a whole result.
        if (cur.au_output.valid) {
            EXPECT_EQ(cur.au_output.values.size(), 15u);
        }
        // Gaze and attention are built too (their own tests cover them): a valid gaze is a unit
        // vector, and attention names an area or "Unknown".
        if (cur.gaze.valid) {
            const float n = cur.gaze.vector_x * cur.gaze.vector_x + cur.gaze.vector_y * cur.gaze.vector_y +
                            cur.gaze.vector_z * cur.gaze.vector_z;
            // The sum is the squared length, so a tolerance of 1e-4 allows the length itself to be
            // off by about 5e-5.
            EXPECT_NEAR(n, 1.0f, 1e-4f);
        }
        if (cur.attention.valid) {
            EXPECT_FALSE(cur.attention.looked_at_area.empty());
        }
        EXPECT_FALSE(cur.affect.valid);
        EXPECT_FALSE(cur.vvad.valid);
        // Emotion zones, mood and confusion need a valid affect group, so they cannot become valid
        // while affect is invalid.
        EXPECT_FALSE(cur.emotion_zones.valid);
        EXPECT_FALSE(cur.mood.valid);
        EXPECT_FALSE(cur.confusion.valid);
        if (cur.image_quality.valid) {
            EXPECT_LE(cur.image_quality.acceptable, 1);
        }
        // Engagement needs nothing but landmarks: it has data only once some frame had them.
        points_seen = points_seen || cur.face_points.valid;
        if (!points_seen) {
            EXPECT_FALSE(cur.engagement.has_data);
        }
        // Hands the record to the pipeline as its completed frame. runAllTasks is given only cur,
        // so the previous record has to come from the pipeline itself.
        p.setCompletedFrameData(cur);
    }
}

}  // namespace
}  // namespace tvk
