// The tracking task with the landmark tracker behind it: the box and the previous landmarks go in,
// the frame is tracked on the tracker's thread, and the result enters the record at collection.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "engine/FacePipeline.h"
#include "engine/KVFaceTrackNetTask.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

cv::Mat random_frame(int seed) {
    cv::Mat frame(240, 320, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(frame, frame, cv::Size(5, 5), 0);
    return frame;
}

// One pass of the tracking slot as the pipeline drives it.
int pass(KVFaceTrackNetTask& task, SDKFaceData& cur, SDKFaceData& prev, cv::Mat& frame) {
    if (!task.areDataRequirementsMet(cur, prev)) return -1;
    int rc = task.addData(cur, prev, frame);
    if (rc == 0 && task.areTimeRequirementsMet(cur, prev, nullptr, frame)) rc = task.run(frame);
    task.getPredictions(cur);
    return rc;
}

TEST(TrackingTaskWithTracker, TracksFromTheDetectionThenFromItsOwnLandmarks) {
    SDKContext ctx;
    KVFaceTrackNetTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    cv::Mat frame = random_frame(1);
    SDKFaceData prev, cur;
    cur.detection_valid = true;
    cur.detection_box = {100, 60, 80, 80};
    ASSERT_EQ(pass(task, cur, prev, frame), 0);
    ASSERT_TRUE(cur.face_points.valid);
    EXPECT_EQ(cur.face_points.x_68.size(), 68u);
    EXPECT_EQ(cur.face_points.x_66.size(), 66u);
    EXPECT_TRUE(cur.face_orientation.valid);
    EXPECT_TRUE(cur.face_position.valid);

    // Next frame: no detection; the tracked box keeps the data rule met and the previous landmarks
    // are handed back as the seed.
    prev = cur;
    SDKFaceData next;
    next.tracked_box = {100, 60, 80, 80};
    ASSERT_EQ(pass(task, next, prev, frame), 0);
    EXPECT_TRUE(next.face_points.valid);
    EXPECT_EQ(task.tracker()->get_num_landmarks(), 68);

    task.reset();
    EXPECT_EQ(task.tracker()->get_num_landmarks(), 0);
}

TEST(TrackingTaskWithTracker, ContextSettingsReachTheTracker) {
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
    SDKContext ctx;
    ctx.min_face_diagonal = 200;  // larger than the box below
    KVFaceTrackNetTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    cv::Mat frame = random_frame(2);
    SDKFaceData prev, cur;
    cur.detection_valid = true;
    cur.detection_box = {100, 60, 80, 80};
    EXPECT_EQ(pass(task, cur, prev, frame), 0);
    EXPECT_FALSE(cur.face_points.valid) << "a face below the minimum diagonal is not tracked";
    KVLogAPI::SetLogLevel(saved);
}

TEST(TrackingTaskWithTracker, NothingHandedInGivesClearedRecordsAtOnce) {
    SDKContext ctx;
    KVFaceTrackNetTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    SDKFaceData cur;
    cur.face_points.valid = true;
    cur.face_points.x_68 = {1.0f};
    EXPECT_EQ(task.getPredictions(cur), 0);
    EXPECT_FALSE(cur.face_points.valid);
    EXPECT_TRUE(cur.face_points.x_68.empty());
}

TEST(TrackingTaskWithTracker, PipelinePublishesTheLandmarksAtTheEndOfThePass) {
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
    SDKContext ctx;
    FacePipeline p;
    ASSERT_EQ(p.init(&ctx, 0), 0);
    cv::Mat frame = random_frame(3), previous = random_frame(4);
    for (uint64_t f = 1; f <= 3; ++f) {
        ctx.frame = f;
        SDKFaceData cur;
        cur.pipeline_frame = f;
        if (f == 1) {
            cur.detection_valid = true;
            cur.detection_box = {100, 60, 80, 80};
        } else {
            cur.tracked_box = {100, 60, 80, 80};
        }
        p.runAllTasks(cur, frame, previous);
        EXPECT_TRUE(cur.face_points.valid) << "frame " << f;
        EXPECT_EQ(cur.face_points.x_68.size(), 68u);
        p.setCompletedFrameData(cur);
    }
    KVLogAPI::SetLogLevel(saved);
}

}  // namespace
}  // namespace tvk
