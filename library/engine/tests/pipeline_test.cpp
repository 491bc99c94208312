// Face pipeline and pipeline container: slot order, frame and landmark routing, the pass protocol
// and the active/inactive lists.
#include <gtest/gtest.h>

#include "engine/KVFaceTrackNetTask.h"
#include "engine/PipelineContainer.h"
#include "engine_doubles.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {
namespace {

using namespace testing_doubles;

using kvtest::LogLevel;

// Tests one face's pipeline and the container of several pipelines, with scripted doubles standing
// in the task slots. This factory puts a TrackingDouble in slot 0 and a RecordingTask in each
// other slot, and they all share one Script. The tests use that script in both directions: init
// codes are written into it before init, and the log of calls is read from it after a pass. A
// typical test calls init, builds a record with recordFor, runs a pass, and compares the log, the
// record and the completed record. The container tests then check how pipelines change between the
// active and inactive lists.
FaceTaskFactory doubles(std::shared_ptr<Script> s) {
    // The lambda holds its own shared_ptr, so the script lives as long as the factory does, even
    // if a pipeline keeps the factory after this function returns.
    return [s](size_t slot) -> std::unique_ptr<KVTask> {
        if (slot == 0) return std::make_unique<TrackingDouble>(s);
        return std::make_unique<RecordingTask>(s, slot);
    };
}

// The pipeline frame number decides how much of a pass runs: with 1 only the tracker slot is
// called, with 2 all eleven slots are.
SDKFaceData recordFor(const FacePipeline& p, uint64_t pipeline_frame, bool with_box) {
    SDKFaceData r;
    r.pipeline_frame = pipeline_frame;
    r.frame_index = pipeline_frame;
    r.face_id = -1;
    if (with_box) {
        r.detection_valid = true;
        r.detection_box = {100, 50, 80, 90};
        // The box also goes into the list, so the record looks like a frame with exactly one
        // detection.
        r.detection_boxes = {r.detection_box};
    }
    (void)p;
    return r;
}

TEST(FacePipeline, FirstFrameRunsOnlyTheTracker) {
    LogLevel quiet(KV_LOG_ERRORS);
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    FacePipeline p(doubles(s));
    ASSERT_EQ(p.init(&ctx, 0), 0);
    cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(1)), previous(120, 160, CV_8UC3, cv::Scalar::all(2));
    SDKFaceData cur = recordFor(p, 1, true);
    EXPECT_EQ(p.runAllTasks(cur, frame, previous), 0);
    ASSERT_EQ(s->calls.size(), 1u);
    EXPECT_EQ(s->calls[0].slot, 0u);
    // The tracker's result enters the record at the end of the pass.
    EXPECT_TRUE(cur.face_points.valid);
    // 100 marks the tracker's fresh landmarks; the routing test below uses 7 for the old ones, so
    // the two cannot be confused.
    EXPECT_EQ(cur.face_points.x_66.front(), 100.0f);
    EXPECT_FALSE(p.isFinished()) << "a finished pass clears the flag through isFinished";
}

TEST(FacePipeline, TrackerGetsTheFrameOthersThePreviousFrameAndLandmarks) {
    LogLevel quiet(KV_LOG_ERRORS);
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    FacePipeline p(doubles(s));
    ASSERT_EQ(p.init(&ctx, 3), 0);
    cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(1)), previous(120, 160, CV_8UC3, cv::Scalar::all(2));

    // The previous frame's landmarks, as the completed record holds them.
    SDKFaceData last;
    last.pipeline_frame = 1;
    last.face_points.valid = true;
    last.face_points.x_66 = {7.0f};
    last.face_points.y_66 = {8.0f};
    // Slots 1 to 10 take their landmarks from this completed record and not from the record of the
    // current pass. That is why the loop below expects 7 in them although slot 0 has already run.
    p.setCompletedFrameData(last);

    SDKFaceData cur = recordFor(p, 2, true);
    ASSERT_EQ(p.runAllTasks(cur, frame, previous), 0);
    ASSERT_EQ(s->calls.size(), 11u);
    for (size_t slot = 0; slot < 11; ++slot) {
        const auto& call = s->calls[slot];
        EXPECT_EQ(call.slot, slot) << "tasks run in slot order";
        if (slot == 0) {
            // The data pointers are compared, not the pixels, so this shows that the task got this
            // very buffer and not a copy of it.
            EXPECT_EQ(call.image, frame.data);
        } else {
            EXPECT_EQ(call.image, previous.data) << "slot " << slot;
            EXPECT_TRUE(call.points_valid) << "slot " << slot;
            EXPECT_EQ(call.first_x, 7.0f) << "slot " << slot << " sees the previous frame's landmarks";
        }
    }
    // New landmarks from the tracker after the pass, in the record and not yet in the completed one.
    EXPECT_EQ(cur.face_points.x_66.front(), 100.0f);
    EXPECT_EQ(p.getCompletedFrameData().face_points.x_66.front(), 7.0f);
}

TEST(FacePipeline, FinishedFlagMakesRunAllTasksReturnWithoutRunning) {
    LogLevel quiet(KV_LOG_ERRORS);
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    FacePipeline p(doubles(s));
    // The codes are not checked here, because the test is about the flag and not about init.
    p.init(&ctx, 0);
    cv::Mat frame(10, 10, CV_8UC3), previous(10, 10, CV_8UC3);
    SDKFaceData cur = recordFor(p, 2, true);
    // Step through a whole pass by hand: the last step leaves the flag set.
    for (size_t i = 0; i < p.getNumTasks(); ++i) p.runNextTask(cur, frame, previous);
    const size_t calls = s->calls.size();
    // The flag left by the manual steps makes this call return 0 at once and clear the flag. A
    // caller that mixes runNextTask with runAllTasks thus loses one runAllTasks call unless it
    // asks isFinished in between.
    EXPECT_EQ(p.runAllTasks(cur, frame, previous), 0);
    EXPECT_EQ(s->calls.size(), calls) << "nothing ran";
    EXPECT_FALSE(p.isFinished()) << "the flag was cleared";
}

TEST(FacePipeline, InitFailureIsLoggedAndEveryTaskStillInitialised) {
    auto s = std::make_shared<Script>();
    // The script is keyed by slot, and each init of a task in that slot takes the next code of the
    // list. Slots 2 and 7 fail here and the others return 0.
    s->task_init_codes[2] = {1};
    s->task_init_codes[7] = {4};
    SDKContext ctx;
    FacePipeline p(doubles(s));
    ::testing::internal::CaptureStderr();
    // Slot 2 gives 1, init goes on, and slot 7 then gives 4, which replaces the 1. The earlier
    // failure can be seen in the log but not in the return value.
    EXPECT_EQ(p.init(&ctx, 0), 4) << "the last failing code";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SingleFacePipeline | ERROR | init failed for task with error code: 1"), std::string::npos);
    EXPECT_NE(err.find("init failed for task with error code: 4"), std::string::npos);
    // A failed init still stores the pipeline's id.
    EXPECT_EQ(p.getPipelineId(), 0);
}

TEST(FacePipeline, MissingTaskFailsItsStepAndThePassGoesOn) {
    LogLevel quiet(KV_LOG_ERRORS);
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    FacePipeline p([s](size_t slot) -> std::unique_ptr<KVTask> {
        // A factory may return null for a slot. The pipeline keeps the slot empty, and init has to
        // cope with that before the pass does.
        if (slot == 4) return nullptr;
        if (slot == 0) return std::make_unique<TrackingDouble>(s);
        return std::make_unique<RecordingTask>(s, slot);
    });
    p.init(&ctx, 0);
    cv::Mat frame(10, 10, CV_8UC3), previous(10, 10, CV_8UC3);
    SDKFaceData cur = recordFor(p, 2, true);
    ::testing::internal::CaptureStderr();
    // The empty slot's step counts as code 1 while the other ten steps return 0, so the pass as a
    // whole returns 1.
    EXPECT_EQ(p.runAllTasks(cur, frame, previous), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("FacePipeline | ERROR | pipeline task is null"),
              std::string::npos);
    EXPECT_EQ(s->calls.size(), 10u) << "the other ten tasks still ran";
}

TEST(FacePipeline, PassLogLineListsDurationsWithSkippedTasks) {
    LogLevel all(KV_LOG_ALL);
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    // The log line takes its frame number from the context: it shows 42 although the record below
    // is in pipeline frame 1.
    ctx.frame = 42;
    FacePipeline p(doubles(s));
    p.init(&ctx, 2);
    cv::Mat frame(10, 10, CV_8UC3), previous(10, 10, CV_8UC3);
    // Pipeline frame 1 runs the tracker alone, so t1 has a measured time and t2 to t11 show
    // -0.001ms, the mark of a skipped task. The numbers in the line are slot plus one.
    SDKFaceData cur = recordFor(p, 1, true);
    ::testing::internal::CaptureStdout();
    p.runAllTasks(cur, frame, previous);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("KV.Quorin | INFO | Pipeline=2 frame=42 t1="), std::string::npos) << out;
    EXPECT_NE(out.find("ms(PARA) t2=-0.001ms t3=-0.001ms"), std::string::npos) << out;
    EXPECT_NE(out.find(" t11=-0.001ms\n"), std::string::npos) << out;
}

TEST(FacePipeline, TaskLookupByTypeAndExtensionTasks) {
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    FacePipeline p(doubles(s));
    p.init(&ctx, 0);
    EXPECT_NE(p.getTaskByType<TrackingDouble>(), nullptr);
    EXPECT_EQ(p.getTaskByType<KVFaceTrackNetTask>(), nullptr) << "no slot holds the product tracker";
    RecordingTask extra(s, 11);
    p.appendTask(&extra);
    p.appendTask(nullptr);
    // Eleven slots and one extension make twelve; the null pointer was ignored.
    EXPECT_EQ(p.getNumTasks(), 12u);
    // Slots 1 to 10 and the extension all match this type. The search returns the first match,
    // which is slot 1.
    EXPECT_EQ(p.getTaskByType<RecordingTask>(), p.getSlotTask(1)) << "slots come before the extension list";
}

TEST(FacePipeline, ResetDiscardsBothRecords) {
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    FacePipeline p(doubles(s));
    p.init(&ctx, 1);
    SDKFaceData a, b;
    // The ids differ from each other and from the default 0, so the checks can tell which record
    // is where and that reset emptied both.
    a.face_id = -1;
    b.face_id = -2;
    p.setCompletedFrameData(a);
    // Setting a second completed record moves the first one into the previous place, so two calls
    // fill both.
    p.setCompletedFrameData(b);
    EXPECT_EQ(p.getPreviousCompletedFrameData().face_id, -1);
    EXPECT_EQ(p.getCompletedFrameData().face_id, -2);
    p.reset();
    EXPECT_EQ(p.getCompletedFrameData().face_id, 0);
    EXPECT_EQ(p.getPreviousCompletedFrameData().face_id, 0);
    // The id belongs to the pipeline and not to its records, so reset keeps it.
    EXPECT_EQ(p.getPipelineId(), 1);
}

TEST(PipelineContainer, ListsMoveAndRevive) {
    auto s = std::make_shared<Script>();
    SDKContext ctx;
    PipelineContainer c(doubles(s));
    ASSERT_EQ(c.init(3, &ctx), 0);
    ASSERT_EQ(c.getInactivePipelines().size(), 3u);
    FacePipeline* p0 = &c.at(0);
    FacePipeline* p1 = &c.at(1);
    FacePipeline* p2 = &c.at(2);
    EXPECT_EQ(c.getInactivePipelines().front(), p0);

    c.markAsActive(p1);
    // Marking an active pipeline again changes nothing: the active list keeps p1 once, in the
    // order of activation, and 3 - 2 = 1 pipeline stays inactive.
    c.markAsActive(p1);
    c.markAsActive(p0);
    EXPECT_EQ(c.getActivePipelinesVector(), (std::vector<FacePipeline*>{p1, p0}));
    EXPECT_EQ(c.getInactivePipelines().size(), 1u);

    // Lost faces (no valid points) go to the back of the inactive list.
    p0->getCompletedFrameData().face_points.valid = true;
    c.movePipelinesWithoutFaceData();
    // p0 has valid points and stays. p1 has none and joins the inactive list behind p2, which was
    // there already.
    EXPECT_EQ(c.getActivePipelinesVector(), (std::vector<FacePipeline*>{p0}));
    EXPECT_EQ(c.getInactivePipelines().back(), p1);

    // Identity lookup among inactive pipelines.
    p2->getCompletedFrameData().reid.current_identity_number = 4;
    EXPECT_EQ(c.getInactivePipelineWithUserID(4), p2);
    EXPECT_EQ(c.getInactivePipelineWithUserID(5), nullptr);

    // Handing a face back to the pipeline that knew it.
    SDKFaceData rec;
    rec.face_id = -9;
    p2->getCompletedFrameData().face_id = -3;
    // The record goes to p2 as its completed one (-9), and p2's former completed record (-3)
    // becomes its previous one. p2 then takes p0's place among the active pipelines, while rec and
    // p0's completed record both end with face id 0.
    c.reviveInactivePipeline(p2, p0, rec);
    EXPECT_EQ(rec.face_id, 0);
    EXPECT_EQ(p0->getCompletedFrameData().face_id, 0);
    EXPECT_EQ(p2->getCompletedFrameData().face_id, -9);
    EXPECT_EQ(p2->getPreviousCompletedFrameData().face_id, -3);
    EXPECT_TRUE(c.isActive(p2));
    EXPECT_FALSE(c.isActive(p0));

    c.reset();
    EXPECT_TRUE(c.getActivePipelines().empty());
    EXPECT_EQ(c.getInactivePipelines().size(), 3u);
}

TEST(PipelineContainer, InitFailureIsLoggedPerPipelineAndCanBeRetried) {
    auto s = std::make_shared<Script>();
    s->task_init_codes[3] = {1, 1};  // the first two pipelines fail once
    SDKContext ctx;
    PipelineContainer c(doubles(s));
    ::testing::internal::CaptureStderr();
    // Each pipeline has its own task in slot 3, and these draw on the same list of codes.
    // Pipelines 0 and 1 take the two failures, and pipeline 2 finds the list used up and succeeds.
    EXPECT_EQ(c.init(3, &ctx), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("PipelineContainer | ERROR | init failed for pipeline 0 with error code: 1"), std::string::npos);
    EXPECT_NE(err.find("init failed for pipeline 1 with error code: 1"), std::string::npos);
    EXPECT_EQ(err.find("pipeline 2"), std::string::npos);
    EXPECT_EQ(c.getInactivePipelines().size(), 3u) << "failed pipelines are kept";
    // The script has no failing codes left, so the second attempt succeeds for both pipelines.
    EXPECT_EQ(c.retryFailedPipelines(&ctx), 0);
    EXPECT_EQ(c.at(0).initCode(), 0);
}

}  // namespace
}  // namespace tvk
