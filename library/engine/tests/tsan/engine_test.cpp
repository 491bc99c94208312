// The engine with test doubles: settings, initialisation, the frame loop (detection schedule,
// matching, revival, new faces, duplicates, publication), the results-file hand-over and pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <opencv2/core.hpp>

#include "engine/FacePipeline.h"
#include "engine/KVUserReidentificationTask.h"
#include "engine/ThreadPool.h"
#include "runtime/KVONNXTrace.h"
#include "engine_doubles.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {
namespace {

using namespace testing_doubles;

using kvtest::LogLevel;

// Drives an engine frame by frame with fresh 640 x 480 images.
struct Loop {
    EngineFixture fx;
    std::unique_ptr<SDK> sdk;
    std::vector<int> codes;

    explicit Loop(bool initialise = true, std::function<void(SDK&)> before_init = nullptr) {
        sdk = fx.make(false);
        if (before_init) before_init(*sdk);
        if (initialise) {
            EXPECT_EQ(sdk->init(), 0);
        }
    }
    int step() {
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(static_cast<double>(codes.size() % 250)));
        sdk->set_image(image, 1.0f);
        codes.push_back(sdk->run());
        return codes.back();
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) step();
    }
    std::vector<FacePipeline*> active() { return sdk->pipelines().getActivePipelinesVector(); }
    std::vector<int64_t> activeIds() {
        std::vector<int64_t> ids;
        for (FacePipeline* p : active()) ids.push_back(p->getCompletedFrameData().face_id);
        return ids;
    }
};

const KVBoundingBox kFace{100, 100, 160, 160};

TEST(Engine, BoundedSettings) {
    LogLevel level(KV_LOG_WARNINGS);
    Loop loop(false);
    SDK& sdk = *loop.sdk;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sdk.set_max_faces_to_track(6), 1);
    EXPECT_EQ(sdk.set_max_faces_to_track(0), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KV.Quorin | ERROR | NUMBER OF FACE TRACKED REQUESTED EXCEEDS MAXIMUM OF 5"), std::string::npos);
    EXPECT_NE(err.find("KV.Quorin | ERROR | NUMBER OF FACE TRACKED CANNOT BE SMALLER THAN 1"), std::string::npos);
    EXPECT_EQ(sdk.context().max_faces, 5u);
    EXPECT_EQ(sdk.set_max_faces_to_track(3), 0);
    EXPECT_EQ(sdk.context().max_faces, 3u);

    struct Case {
        float fps, stored;
        const char* warning;  // null: no warning
    } cases[] = {
        {25.0f, 25.0f, "The video frame rate is untested and may cause audio issues"},
        {30.0f, 30.0f, nullptr},
        {10.0f, 10.0f, nullptr},
        {60.0f, 60.0f, nullptr},
        {NAN, 0.0f, "Invalid video frame rate"},
        {INFINITY, 0.0f, "Invalid video frame rate"},
        {-15.0f, 0.0f, "Invalid video frame rate"},
        {0.0f, 0.0f, "Invalid video frame rate"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        sdk.set_video_fps(c.fps);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(sdk.videoFps(), c.stored) << c.fps;
        if (c.warning)
            EXPECT_NE(out.find(c.warning), std::string::npos) << c.fps;
        else
            EXPECT_TRUE(out.empty()) << c.fps << ": " << out;
    }
    EXPECT_TRUE(SDK::is_fps_valid(30.0f));
    EXPECT_FALSE(SDK::is_fps_valid(25.0f));

    // Settings read when pipelines are created go into the context.
    sdk.set_min_face_diagonal(120);
    sdk.set_neutral_mood(0.1f, -0.2f);
    sdk.set_look_ahead_angles(3.0f, 4.0f);
    sdk.set_camera_transform(1, 2, 3, 4, 5, 6);
    sdk.set_inference_increment_enabled(false);
    EXPECT_EQ(sdk.context().min_face_diagonal, 120);
    EXPECT_EQ(sdk.context().neutral_arousal, -0.2f);
    EXPECT_EQ(sdk.context().look_ahead_angles[1], 4.0f);
    EXPECT_EQ(sdk.context().camera_transform[5], 6.0f);
    EXPECT_FALSE(sdk.context().inference_increment);
    EXPECT_EQ(sdk.load_camera_calibration("calibration.yml"), 0) << "no pipelines yet";
    float mood = 5.0f;
    bool valid = true;
    sdk.retrieve_mood(mood, valid);
    EXPECT_EQ(mood, 0.0f);
    EXPECT_FALSE(valid);
}

TEST(Engine, RunBeforeInitAndWithoutImageChangesNothing) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop(false);
    EXPECT_EQ(loop.step(), KV_NOT_INITIALISED);
    EXPECT_EQ(loop.sdk->context().frame, 0u);
    EXPECT_EQ(loop.sdk->get_neutral_faces().size(), 0u);
    EXPECT_EQ(loop.sdk->clear_neutral_faces(), 2);

    Loop fresh;
    Loop& loop2 = fresh;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loop2.sdk->run(), KV_FAILURE) << "no image was ever set: bad input, not an engine without init";
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("No image to process"), std::string::npos);
    EXPECT_EQ(loop2.sdk->context().frame, 0u);
    EXPECT_TRUE(loop2.fx.script->detect_frames.empty());
    EXPECT_TRUE(loop2.fx.writer->frames.empty());

    loop2.fx.script->default_boxes = {kFace};
    loop2.steps(3);
    loop2.sdk->reset();
    const size_t detections = loop2.fx.script->detect_frames.size();
    const size_t rows = loop2.fx.writer->frames.size();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loop2.sdk->run(), KV_FAILURE) << "reset drops the current image";
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loop2.sdk->context().frame, 0u);
    EXPECT_EQ(loop2.fx.script->detect_frames.size(), detections);
    EXPECT_EQ(loop2.fx.writer->frames.size(), rows);

    // An empty image (an unknown pixel layout at the facade) is refused the same way and leaves
    // the frame history alone.
    loop2.steps(2);
    const uint8_t* previous = loop2.sdk->previousFrame().data;
    const uint64_t frame = loop2.sdk->context().frame;
    cv::Mat nothing;
    loop2.sdk->set_image(nothing, 1.0f);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loop2.sdk->run(), KV_FAILURE);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loop2.sdk->context().frame, frame);
    EXPECT_EQ(loop2.sdk->previousFrame().data, previous);
}

TEST(Engine, DetectionScheduleOverFortyFrames) {
    LogLevel level(KV_LOG_ERRORS);
    {
        Loop loop;
        loop.steps(41);
        EXPECT_EQ(loop.fx.script->detect_frames, (std::vector<uint64_t>{0, 5, 10, 15, 20, 25, 30, 35, 40}));
        for (int c : loop.codes) EXPECT_EQ(c, 3) << "no face";
    }
    {
        Loop loop;
        loop.fx.script->default_boxes = {kFace};
        loop.steps(41);
        EXPECT_EQ(loop.fx.script->detect_frames, (std::vector<uint64_t>{0, 20, 40}));
        EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-1}));
        for (int c : loop.codes) EXPECT_EQ(c, 0);
    }
    {
        // With a maximum of one face, a followed face stops the periodic detection.
        Loop loop(true, [](SDK& s) { s.set_max_faces_to_track(1); });
        loop.fx.script->default_boxes = {kFace};
        loop.steps(41);
        EXPECT_EQ(loop.fx.script->detect_frames, (std::vector<uint64_t>{0}));
    }
}

TEST(Engine, FirstFrameOfAFaceRunsOnlyTracking) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.fx.script->default_boxes = {kFace};
    loop.step();
    auto calls = loop.fx.script->calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 0u);
    loop.step();
    EXPECT_EQ(loop.fx.script->calls.size(), 12u);
    // Slots 1-10 work on the engine's copy of the previous frame with the previous landmarks.
    for (const auto& c : loop.fx.script->calls) {
        if (c.frame != 1 || c.slot == 0) continue;
        EXPECT_EQ(c.image, loop.sdk->previousFrame().data);
        EXPECT_TRUE(c.points_valid);
        EXPECT_EQ(c.first_x, 100.0f);
    }
}

TEST(Engine, OverlapOfExactlyTwoTenthsIsNoMatch) {
    LogLevel level(KV_LOG_ERRORS);
    struct Case {
        int detection_x;
        bool matched;
    } cases[] = {{180, false}, {179, true}};
    for (const auto& c : cases) {
        Loop loop;
        loop.fx.script->boxes[0] = {{100, 100, 100, 100}};
        // Frame 20 detects a box whose x overlap is 20 or 21 of 100 pixels: score 0.2 or 0.21.
        loop.fx.script->boxes[20] = {{c.detection_x, 100, 100, 100}};
        loop.steps(21);
        if (c.matched) {
            EXPECT_EQ(loop.sdk->detectionFaceIds(), (std::vector<int64_t>{-1}));
            EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-1}));
            EXPECT_TRUE(loop.active()[0]->getCompletedFrameData().detection_valid);
        } else {
            EXPECT_EQ(loop.sdk->detectionFaceIds(), (std::vector<int64_t>{-2})) << "a new face";
            EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-1, -2}));
            EXPECT_FALSE(loop.active()[0]->getCompletedFrameData().detection_valid);
        }
    }
}

TEST(Engine, EqualOverlapGoesToTheFirstDetection) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.fx.script->boxes[0] = {{200, 100, 100, 100}};
    loop.fx.script->boxes[20] = {{250, 100, 100, 100}, {150, 100, 100, 100}};
    loop.steps(21);
    EXPECT_EQ(loop.sdk->detectionFaceIds(), (std::vector<int64_t>{-1, -2}));
    EXPECT_EQ(loop.active()[0]->getCompletedFrameData().detection_box, (KVBoundingBox{250, 100, 100, 100}));
}

TEST(Engine, LostFaceIsRevivedWithinFiveFrames) {
    LogLevel level(KV_LOG_ERRORS);
    // Tracked from frame 0, lost on frame 3, out of the active list on frame 4; detection is due
    // again on frame 5, while the last good record (frame 2) is within the window.
    Loop loop;
    loop.fx.script->boxes[0] = {kFace};
    loop.fx.script->boxes[5] = {{104, 98, 160, 160}};
    loop.fx.script->lose[-1] = {3};
    loop.steps(5);
    EXPECT_TRUE(loop.active().empty());
    FacePipeline* knew = &loop.sdk->pipelines().at(0);
    EXPECT_EQ(knew->getPreviousCompletedFrameData().frame_index, 2u);
    loop.step();
    ASSERT_EQ(loop.active().size(), 1u);
    EXPECT_EQ(loop.active()[0], knew) << "the pipeline that knew the face";
    EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-1}));
    EXPECT_EQ(knew->getCompletedFrameData().pipeline_frame, 5u) << "it keeps counting its frames";

    // The same face after the window starts over with a new id.
    Loop late;
    late.fx.script->boxes[0] = {kFace};
    late.fx.script->boxes[10] = {{104, 98, 160, 160}};
    late.fx.script->lose[-1] = {3};
    late.steps(11);
    EXPECT_EQ(late.fx.script->detect_frames, (std::vector<uint64_t>{0, 5, 10}));
    EXPECT_EQ(late.activeIds(), (std::vector<int64_t>{-2}));
    EXPECT_EQ(late.active()[0]->getCompletedFrameData().pipeline_frame, 1u);
}

TEST(Engine, NewFacesGetNegativeIdsLargestFirst) {
    LogLevel level(KV_LOG_ERRORS);
    {
        Loop loop;
        // Detector order: small, large, medium.
        loop.fx.script->boxes[0] = {{10, 10, 150, 150}, {200, 10, 250, 250}, {500, 10, 200, 200}};
        loop.step();
        EXPECT_EQ(loop.sdk->detectionFaceIds(), (std::vector<int64_t>{-3, -1, -2}));
        EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-1, -2, -3}));
        EXPECT_EQ(loop.active()[0]->getPipelineId(), 0);
        EXPECT_EQ(loop.active()[0]->getCompletedFrameData().tracked_box, (KVBoundingBox{200, 10, 250, 250}));
    }
    {
        // Only the larger box gets a pipeline; the other keeps a fresh id for its placeholder row.
        Loop loop(true, [](SDK& s) { s.set_max_faces_to_track(1); });
        loop.fx.script->boxes[0] = {{10, 10, 150, 150}, {300, 10, 250, 250}};
        loop.step();
        EXPECT_EQ(loop.sdk->detectionFaceIds(), (std::vector<int64_t>{-2, -1}));
        EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-1}));
        ASSERT_EQ(loop.fx.writer->frames.size(), 1u);
        EXPECT_EQ(loop.fx.writer->frames[0].size(), 1u) << "no placeholder beyond the maximum";
    }
}

TEST(Engine, ResultsRowsForUntrackedDetectionsAndEmptyFrames) {
    LogLevel level(KV_LOG_ERRORS);
    // Two pipelines, but five faces allowed: the third detection is written as a placeholder.
    Loop loop(true, [](SDK& s) { s.set_max_faces_to_track(2); });
    ASSERT_EQ(loop.sdk->set_max_faces_to_track(5), 0);
    loop.fx.script->boxes[0] = {{10, 10, 150, 150}, {200, 10, 250, 250}, {500, 10, 200, 200}};
    loop.step();
    ASSERT_EQ(loop.fx.writer->frames.size(), 1u);
    const auto& rows = loop.fx.writer->frames[0];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].face_id, -1);
    EXPECT_EQ(rows[1].face_id, -2);
    EXPECT_EQ(rows[2].face_id, -3);
    EXPECT_EQ(rows[2].tracked_box, (KVBoundingBox{10, 10, 150, 150}));
    EXPECT_EQ(rows[2].detection_box, (KVBoundingBox{10, 10, 150, 150}));
    EXPECT_EQ(rows[2].emotion_zone_confidence, 0.0f);
    EXPECT_FALSE(rows[2].face_points.valid);

    Loop empty;
    empty.step();
    ASSERT_EQ(empty.fx.writer->frames.size(), 1u);
    ASSERT_EQ(empty.fx.writer->frames[0].size(), 1u);
    EXPECT_EQ(empty.fx.writer->frames[0][0].face_id, 0);
    EXPECT_EQ(empty.fx.writer->frames[0][0].emotion_zone_confidence, 0.0f);
}

TEST(Engine, DuplicatePipelinesAreDroppedWithAWarning) {
    LogLevel level(KV_LOG_WARNINGS);
    Loop loop;
    loop.fx.script->boxes[0] = {{100, 100, 160, 160}, {103, 97, 160, 163}};
    ::testing::internal::CaptureStdout();
    loop.step();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("KV.Quorin | WARNING | Two active pipelines are attempting to track the same face. "
                       "Pipeline 0 and Pipeline 1."),
              std::string::npos)
        << out;
    EXPECT_TRUE(loop.active().empty());
    EXPECT_TRUE(loop.fx.script->calls.empty()) << "dropped faces run no job";

    // Four pixels apart on one edge is a different face.
    Loop apart;
    apart.fx.script->boxes[0] = {{100, 100, 160, 160}, {104, 100, 160, 160}};
    apart.step();
    EXPECT_EQ(apart.active().size(), 2u);
}

TEST(Engine, DetectionBoxAtTheImageEdgeCounts) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.fx.script->boxes[0] = {{0, 0, 160, 160}};
    loop.step();
    ASSERT_EQ(loop.active().size(), 1u);
    const SDKFaceData& r = loop.active()[0]->getCompletedFrameData();
    EXPECT_TRUE(r.detection_valid);
    EXPECT_EQ(r.detection_boxes.size(), 1u);
    EXPECT_EQ(r.tracked_box, (KVBoundingBox{0, 0, 160, 160}));
}

TEST(Engine, TimestampsFollowTheVideoFrameRate) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.sdk->set_video_fps(30.0f);
    loop.fx.script->default_boxes = {kFace};
    for (uint64_t f = 0; f < 4; ++f) {
        loop.step();
        const uint64_t expected = static_cast<uint64_t>(1000.0f / 30.0f * static_cast<float>(f));
        EXPECT_EQ(loop.active()[0]->getCompletedFrameData().timestamp_ms, expected) << f;
    }
}

TEST(Engine, ResetStartsANewAnalysis) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.sdk->set_video_fps(30.0f);
    loop.fx.script->default_boxes = {kFace};
    loop.steps(3);
    EXPECT_EQ(loop.fx.writer->created, 1);
    loop.sdk->reset();
    EXPECT_TRUE(loop.active().empty());
    EXPECT_EQ(loop.sdk->context().frame, 0u);
    EXPECT_EQ(loop.sdk->videoFps(), 0.0f);
    EXPECT_EQ(loop.sdk->lastDetectionFrame(), 0u);
    EXPECT_TRUE(loop.sdk->detectionFaceIds().empty());
    EXPECT_EQ(loop.fx.writer->stops, 1);
    EXPECT_EQ(loop.fx.writer->created, 2);
    loop.step();
    EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-2})) << "face ids are not reused";
}

TEST(Engine, FailedInitLeavesTheEngineUninitialisedAndASecondInitRetries) {
    LogLevel level(KV_LOG_ERRORS);
    {
        EngineFixture fx;
        fx.script->detector_init_codes = {1};
        auto sdk = fx.make(false);
        EXPECT_EQ(sdk->init(), 1);
        EXPECT_FALSE(sdk->isInitialised());
        cv::Mat image(48, 64, CV_8UC3);
        sdk->set_image(image, 1.0f);
        EXPECT_EQ(sdk->run(), 2);
        EXPECT_EQ(sdk->init(), 0);
        EXPECT_TRUE(sdk->isInitialised());
        EXPECT_EQ(sdk->threadPool().runningWorkers(), 4u);
        EXPECT_EQ(sdk->run(), 3);
    }
    {
        EngineFixture fx;
        fx.script->task_init_codes[3] = {1};  // one pipeline's affect slot fails once
        auto sdk = fx.make(false);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sdk->init(), 1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("KV.Quorin | ERROR | Failed to initialize pipelines with error code: 1"), std::string::npos);
        EXPECT_FALSE(sdk->isInitialised());
        EXPECT_EQ(sdk->pipelines().size(), 5u);
        EXPECT_EQ(sdk->init(), 0) << "the failed pipeline is initialised again";
        EXPECT_TRUE(sdk->isInitialised());
        EXPECT_EQ(sdk->pipelines().size(), 5u);
        EXPECT_EQ(sdk->threadPool().runningWorkers(), 4u);
    }
}

TEST(Engine, AThrowingTaskFailsItsFrameOnly) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.fx.script->default_boxes = {kFace};
    loop.fx.script->throw_slot = 2;
    loop.fx.script->throw_frame = 1;
    loop.step();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loop.step(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KV.Quorin | ERROR | Thread pool job failed with an exception: task double failed"),
              std::string::npos)
        << err;
    EXPECT_EQ(loop.step(), 0);
    size_t slots_on_frame_2 = 0;
    for (const auto& c : loop.fx.script->calls)
        if (c.frame == 2) ++slots_on_frame_2;
    EXPECT_EQ(slots_on_frame_2, 11u) << "the next pass starts at the tracker again";
    EXPECT_EQ(loop.activeIds(), (std::vector<int64_t>{-1}));
}

TEST(Engine, FiveFacesInParallel) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.fx.script->default_boxes = {
        {10, 10, 150, 150}, {170, 10, 150, 150}, {330, 10, 150, 150}, {10, 200, 150, 150}, {170, 200, 150, 150}};
    loop.steps(30);
    for (int c : loop.codes) EXPECT_EQ(c, 0);
    auto ids = loop.activeIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{-5, -4, -3, -2, -1}));
    EXPECT_EQ(loop.fx.script->calls.size(), 5u + 29u * 5u * 11u);
    EXPECT_EQ(loop.fx.writer->frames.back().size(), 5u);
}

// The previous frame the tasks read is the engine's own and never changes under them: a frame
// handed over to the engine (the facade's copy) becomes the previous frame without another copy,
// even while a task still holds it; pixels a caller keeps, or owns outright, are copied. Frames
// older than the previous one are recycled as buffers for the next copies, once nothing holds them.
TEST(Engine, FramesAreCopiedOnceAndRecycledOnlyWhenNothingHoldsThem) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    SDK& sdk = *loop.sdk;
    auto frame = [&](int value) {
        cv::Mat f = sdk.frameBuffer(48, 64, CV_8UC3);
        f.setTo(cv::Scalar::all(value));
        return f;
    };
    auto pixel = [](const cv::Mat& m) { return static_cast<int>(m.at<cv::Vec3b>(0, 0)[0]); };

    // Handed-over frames: the previous frame is the very buffer, even while something holds it.
    cv::Mat first = frame(1);
    const uint8_t* first_pixels = first.data;
    const cv::Mat held = first;  // as a task keeps the frame it read
    sdk.set_owned_image(std::move(first));
    sdk.run();
    sdk.set_owned_image(frame(2));
    EXPECT_EQ(sdk.previousFrame().data, first_pixels) << "the engine's own frame is not copied again";
    sdk.run();

    // Frame 1 is now older than the previous frame; while it is held it is not handed out again.
    for (int k = 0; k < 2; ++k) {
        sdk.set_owned_image(frame(3 + k));
        sdk.run();
    }
    std::vector<cv::Mat> buffers;
    for (int k = 0; k < 3; ++k) buffers.push_back(sdk.frameBuffer(48, 64, CV_8UC3));
    for (const cv::Mat& b : buffers) EXPECT_NE(b.data, first_pixels) << "a held frame was handed out for writing";
    EXPECT_EQ(pixel(held), 1);
    buffers.clear();

    // A caller's image it keeps (here `kept`) is copied: the caller may write into it afterwards.
    cv::Mat kept(48, 64, CV_8UC3, cv::Scalar::all(7));
    sdk.set_image(kept, 1.0f);
    sdk.run();
    sdk.set_owned_image(frame(8));
    EXPECT_NE(sdk.previousFrame().data, kept.data);
    kept.setTo(cv::Scalar::all(9));
    EXPECT_EQ(pixel(sdk.previousFrame()), 7);
    sdk.run();

    // Pixels the engine does not own at all are copied too.
    std::vector<uint8_t> pixels(48 * 64 * 3, 4);
    cv::Mat wrapped(48, 64, CV_8UC3, pixels.data());
    sdk.set_image(wrapped, 1.0f);
    sdk.run();
    sdk.set_owned_image(frame(5));
    EXPECT_NE(sdk.previousFrame().data, pixels.data());
    std::fill(pixels.begin(), pixels.end(), uint8_t{8});
    EXPECT_EQ(pixel(sdk.previousFrame()), 4);
    sdk.run();

    // Once nothing holds an old frame, its buffer is written over for a later frame.
    std::set<const uint8_t*> handed;
    for (int k = 0; k < 3; ++k) {
        cv::Mat next = frame(10 + k);
        handed.insert(next.data);
        sdk.set_owned_image(std::move(next));
        sdk.run();
    }
    const cv::Mat reused = sdk.frameBuffer(48, 64, CV_8UC3);
    EXPECT_TRUE(handed.count(reused.data)) << "an old frame nothing holds is recycled";
    EXPECT_NE(reused.data, sdk.previousFrame().data);
    EXPECT_NE(reused.data, sdk.currentFrame().data);
}

// Like the product's tracker, this tracker works on a thread of its own: run hands the frame over
// and returns, getPredictions waits for the result. Its "work" on a frame lasts until every face's
// tracker has been handed that frame (or gives up after two seconds and counts a stall).
struct FrameLatch {
    std::mutex mutex;
    std::condition_variable handed_over;
    std::map<uint64_t, int> handed;  // trackers handed each frame
    int faces = 0;
    std::atomic<int> stalls{0};
};

class OwnThreadTrackingDouble : public TrackingDouble {
public:
    OwnThreadTrackingDouble(std::shared_ptr<Script> s, std::shared_ptr<FrameLatch> latch)
        : TrackingDouble(std::move(s)), latch_(std::move(latch)) {}
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override {
        frame_ = cur.frame_index;
        return TrackingDouble::addData(cur, prev, image);
    }
    int run(cv::Mat& image) override {
        TrackingDouble::run(image);
        {
            std::lock_guard<std::mutex> lock(latch_->mutex);
            ++latch_->handed[frame_];
        }
        latch_->handed_over.notify_all();
        pending_ = std::async(std::launch::async, [latch = latch_, frame = frame_] {
            std::unique_lock<std::mutex> lock(latch->mutex);
            if (!latch->handed_over.wait_for(lock, std::chrono::seconds(2),
                                             [&] { return latch->handed[frame] >= latch->faces; }))
                ++latch->stalls;
        });
        return 0;
    }
    int getPredictions(SDKFaceData& cur) override {
        if (pending_.valid()) pending_.get();
        return TrackingDouble::getPredictions(cur);
    }

private:
    std::shared_ptr<FrameLatch> latch_;
    uint64_t frame_ = 0;
    std::future<void> pending_;
};

// Five faces on four workers: a worker never waits for a face's tracker while the fifth face's
// job, and so its tracker, waits for a worker; every face's tracker works on the frame at once.
TEST(Engine, TrackersOfAllFacesWorkAtOnceWhileFourWorkersServeFiveFaces) {
    LogLevel level(KV_LOG_ERRORS);
    EngineFixture fx;
    fx.script->default_boxes = {
        {10, 10, 150, 150}, {170, 10, 150, 150}, {330, 10, 150, 150}, {10, 200, 150, 150}, {170, 200, 150, 150}};
    auto latch = std::make_shared<FrameLatch>();
    latch->faces = 5;
    SDKFactories factories = fx.factories();
    auto script = fx.script;
    factories.face_task = [script, latch](size_t slot) -> std::unique_ptr<KVTask> {
        if (slot == 0) return std::make_unique<OwnThreadTrackingDouble>(script, latch);
        return std::make_unique<RecordingTask>(script, slot);
    };
    SDK sdk(factories);
    fx.script->ctx = &sdk.context();
    sdk.set_min_process_time(0.0f);
    ASSERT_EQ(sdk.init(), 0);
    ASSERT_EQ(sdk.threadPool().runningWorkers(), 4u);
    for (int i = 0; i < 4; ++i) {
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(static_cast<double>(i)));
        sdk.set_image(image, 1.0f);
        EXPECT_EQ(sdk.run(), 0);
    }
    EXPECT_EQ(latch->stalls.load(), 0) << "a tracker waited for a face whose job waited for a worker";
    std::vector<int64_t> ids;
    for (FacePipeline* p : sdk.pipelines().getActivePipelinesVector()) {
        ids.push_back(p->getCompletedFrameData().face_id);
        EXPECT_TRUE(p->getCompletedFrameData().face_points.valid) << "each tracker's result was collected";
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{-5, -4, -3, -2, -1}));
    EXPECT_EQ(fx.script->calls.size(), 5u + 3u * 5u * 11u);
}

// Pacing with a clock that moves only when told: the exact log line and the over-sleep correction.
TEST(Engine, PacingSleepsToTheMinimumProcessTime) {
    LogLevel level(KV_LOG_ALL);
    EngineFixture fx;
    fx.clock = std::make_shared<FakeClock>();
    fx.clock->over_sleep = std::chrono::microseconds(300);
    auto sdk = fx.make(false);
    sdk->set_min_process_time(1000.0f / 15.0f);

    auto loop = [&](int ms) {
        fx.clock->now += std::chrono::milliseconds(ms);
        ::testing::internal::CaptureStdout();
        sdk->sleep();
        return ::testing::internal::GetCapturedStdout();
    };
    std::string out = loop(20);
    EXPECT_EQ(out,
              "\x1b[32mKV.Quorin | INFO | Thread pacing: Status: ON TIME, target time: 66.667, total thread loop: "
              "20.000, of which SDK time: 0.000, requested sleep: 46.666, actual sleep: 46.966, avg. over sleep: "
              "0.000, FPS over 1 frames [0/(timestamp1-timestamp1)]: nan\n\x1b[0m");
    for (int i = 0; i < 9; ++i) loop(20);
    EXPECT_EQ(fx.clock->sleeps.back(), 46666) << "no correction until ten over-sleeps are known";
    out = loop(20);
    EXPECT_EQ(fx.clock->sleeps.back(), 46366) << "the mean over-sleep of 0.3 ms is taken off";
    char expected_fps[64];
    std::snprintf(expected_fps, sizeof expected_fps, "%.3f", 10 * 1000.0 / (9 * 66.966 + 66.666));
    EXPECT_NE(out.find("requested sleep: 46.366, actual sleep: 46.666, avg. over sleep: 0.300, FPS over 11 frames "
                       "[10/(timestamp11-timestamp1)]: " +
                       std::string(expected_fps)),
              std::string::npos)
        << out;

    // An over-sleep of more than 100 ms empties the ring.
    fx.clock->over_sleep = std::chrono::milliseconds(150);
    loop(20);
    EXPECT_EQ(sdk->overSleeps().count, 0u);
    fx.clock->over_sleep = std::chrono::microseconds(0);

    // Behind the target: no sleep.
    const size_t sleeps = fx.clock->sleeps.size();
    out = loop(80);
    EXPECT_NE(out.find("Status: BEHIND, target time: 66.667, total thread loop: 80.000"), std::string::npos) << out;
    EXPECT_NE(out.find("requested sleep: 0.000, actual sleep: 0.000, avg. over sleep: 0.000"), std::string::npos);
    EXPECT_EQ(fx.clock->sleeps.size(), sleeps);

    // Pacing off.
    sdk->set_min_process_time(0.0f);
    out = loop(5);
    EXPECT_NE(out.find("Status: UNCAPPED, target time: 0.000, total thread loop: 5.000"), std::string::npos) << out;
    EXPECT_EQ(fx.clock->sleeps.size(), sleeps);
}

}  // namespace
}  // namespace tvk

namespace tvk {
namespace {

using namespace testing_doubles;

// A shared re-identification task that names every face with valid points identity 7.
class ReidDouble : public KVTask {
public:
    int init(SDKContext*) override { return 0; }
    void reset() override {}
    LockHandle acquireLock() override { return LockHandle(mutex_); }
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) override { return cur.face_points.valid; }
    int addData(SDKFaceData&, SDKFaceData&, cv::Mat&) override { return 0; }
    bool areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) override { return true; }
    int run(cv::Mat&) override { return 0; }
    int getPredictions(SDKFaceData& cur) override {
        cur.reid.valid = true;
        cur.reid.current_identity_number = 7;
        cur.reid.identities_count = 1;
        cur.reid_predicted = true;
        return 0;
    }
    void overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) override {}

private:
    std::mutex mutex_;
};

TEST(Engine, RecognisedFaceReturnsToThePipelineThatKnewItsIdentity) {
    LogLevel level(KV_LOG_ERRORS);
    EngineFixture fx;
    SDKFactories f = fx.factories();
    f.reid_task = [] { return std::make_unique<ReidDouble>(); };
    SDK sdk(f);
    fx.script->ctx = &sdk.context();
    sdk.set_min_process_time(0.0f);
    ASSERT_EQ(sdk.init(), 0);
    fx.script->boxes[0] = {kFace};
    fx.script->boxes[5] = {{400, 200, 160, 160}};  // far from where the face was lost
    fx.script->lose[-1] = {3};
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(3));
    for (int i = 0; i < 6; ++i) {
        sdk.set_image(image, 1.0f);
        sdk.run();
    }
    auto active = sdk.pipelines().getActivePipelinesVector();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0], &sdk.pipelines().at(0)) << "the pipeline that knew identity 7";
    EXPECT_EQ(active[0]->getCompletedFrameData().face_id, -2);
    EXPECT_EQ(active[0]->getCompletedFrameData().reid.current_identity_number, 7);
    EXPECT_EQ(sdk.pipelines().at(1).getCompletedFrameData().face_id, 0)
        << "the other pipeline published a blank record";
}

}  // namespace
}  // namespace tvk

namespace tvk {
namespace {

using namespace testing_doubles;

TEST(Engine, PredictionsExportValidGroupsOnly) {
    LogLevel level(KV_LOG_ERRORS);
    Loop loop;
    loop.fx.script->boxes[0] = {{10, 10, 150, 150}, {300, 10, 200, 200}};
    loop.fx.script->default_boxes = loop.fx.script->boxes[0];
    loop.steps(2);

    std::vector<QuorinPredictions> out(1);  // the caller's own entry stays first
    loop.sdk->get_predictions(out);
    ASSERT_EQ(out.size(), 3u);
    const QuorinPredictions& p = out[1];
    EXPECT_EQ(p.detection_x, 300);
    EXPECT_EQ(p.detection_width, 200);
    EXPECT_TRUE(p.detection_valid);
    EXPECT_TRUE(p.landmarks.valid);
    EXPECT_EQ(p.landmarks.x.size(), 4u);
    EXPECT_TRUE(p.visibility_valid);
    EXPECT_TRUE(p.head_angles_valid);
    EXPECT_TRUE(p.head_position_valid);
    // No identity: the whole group is reset.
    EXPECT_EQ(p.face_id.current, 0);
    EXPECT_FALSE(p.face_id.valid);
    EXPECT_TRUE(p.face_id.name.empty());
    // Groups without a result keep the record's defaults.
    EXPECT_FALSE(p.gaze_valid);
    EXPECT_FALSE(p.action_units.valid);
    EXPECT_FALSE(p.affect_valid);
    EXPECT_FALSE(p.emotion_zones.valid);
    EXPECT_EQ(p.emotion_zones.current, "Unknown");
    // The audio result is read on every frame and always valid: no audio means no speech.
    EXPECT_TRUE(p.avad_valid);
    EXPECT_FALSE(p.avad_state);
    EXPECT_EQ(p.avad_probability, 0.0f);
    EXPECT_EQ(out[2].detection_x, 10);

    // An index past the active faces leaves the record untouched.
    QuorinPredictions untouched;
    untouched.detection_x = 77;
    untouched.emotion_zones.current = "Happy";
    loop.sdk->get_predictions(untouched, 3);
    EXPECT_EQ(untouched.detection_x, 77);
    EXPECT_EQ(untouched.emotion_zones.current, "Happy");

    // An invalid emotion-zone group always reads "Unknown"; a caller's identity is reset.
    QuorinPredictions reused;
    reused.emotion_zones.current = "Sad";
    reused.face_id = {3, 4, true, "ann", "abc"};
    loop.sdk->get_predictions(reused, 0);
    EXPECT_EQ(reused.emotion_zones.current, "Unknown");
    EXPECT_FALSE(reused.face_id.valid);
    EXPECT_EQ(reused.face_id.count, 0);
    EXPECT_TRUE(reused.face_id.persistent_face_id.empty());
}

// Slot 0 with eyes: the box's corners, then six-point rings where a face's eyes are, so that the
// gaze task has eyes to look at.
class EyesTracking : public TrackingDouble {
public:
    using TrackingDouble::TrackingDouble;
    int getPredictions(SDKFaceData& cur) override {
        TrackingDouble::getPredictions(cur);
        if (!cur.face_points.valid) return 0;
        std::vector<float>& x = cur.face_points.x_66;
        std::vector<float>& y = cur.face_points.y_66;
        const float x0 = x[0], w = x[1] - x[0], y0 = y[0], h = y[2] - y[0];
        x.resize(68, x0 + w / 2);
        y.resize(68, y0 + h / 2);
        for (int eye = 0; eye < 2; ++eye) {
            const float cx = x0 + (eye == 0 ? 0.3f : 0.7f) * w, cy = y0 + 0.4f * h;
            for (int k = 0; k < 6; ++k) {
                const float a = 3.14159265f * (1.0f - static_cast<float>(k) / 3.0f);
                x[static_cast<size_t>(36 + 6 * eye + k)] = cx + 0.08f * w * std::cos(a);
                y[static_cast<size_t>(36 + 6 * eye + k)] = cy - 0.04f * h * std::sin(a);
            }
        }
        cur.face_points.x_68 = x;
        cur.face_points.y_68 = y;
        cur.face_points.left_eye_visible = cur.face_points.right_eye_visible = true;
        return 0;
    }
};

// Slot 1: action units with open eyes.
class OpenEyesActionUnits : public RecordingTask {
public:
    OpenEyesActionUnits(std::shared_ptr<Script> s) : RecordingTask(std::move(s), 1) {}
    int getPredictions(SDKFaceData& cur) override {
        cur.au_output.class_names = {"AU12", "AU45"};
        cur.au_output.values = {1.0f, 0.5f};
        cur.au_output.valid = true;
        return 0;
    }
};

// Five faces whose passes are each shared by two workers (the product gaze task's network ahead,
// beside the tasks before it): no data race, and the gaze records of passes in one job.
TEST(Engine, FivePassesSharedByTwoWorkersEach) {
    LogLevel level(KV_LOG_ERRORS);
    std::map<bool, std::vector<std::vector<float>>> gaze;
    for (bool split : {false, true}) {
        EngineFixture fx;
        SDKFactories f = fx.factories();
        auto script = fx.script;
        f.face_task = [script](size_t slot) -> std::unique_ptr<KVTask> {
            if (slot == 0) return std::make_unique<EyesTracking>(script);
            if (slot == 1) return std::make_unique<OpenEyesActionUnits>(script);
            if (slot == 2) return createFaceTask(2);
            return std::make_unique<RecordingTask>(script, slot);
        };
        SDK sdk(std::move(f));
        script->ctx = &sdk.context();
        sdk.set_min_process_time(0.0f);
        sdk.set_split_jobs(split);
        ASSERT_EQ(sdk.init(), 0);
        script->default_boxes = {
            {10, 10, 150, 150}, {170, 10, 150, 150}, {330, 10, 150, 150}, {10, 200, 150, 150}, {170, 200, 150, 150}};
        for (int k = 0; k < 12; ++k) {
            cv::Mat image(480, 640, CV_8UC3);
            cv::RNG rng(static_cast<uint64_t>(k + 1));
            rng.fill(image, cv::RNG::UNIFORM, 0, 255);
            sdk.set_image(image, 1.0f);
            EXPECT_EQ(sdk.run(), 0);
            for (FacePipeline* p : sdk.pipelines().getActivePipelinesVector()) {
                const KVGazePredictions& g = p->getCompletedFrameData().gaze;
                gaze[split].push_back({g.vector_x, g.vector_y, g.vector_z, g.mean_vector_x, static_cast<float>(g.valid),
                                       static_cast<float>(g.head_pose_fallback)});
            }
        }
    }
    EXPECT_EQ(gaze[true], gaze[false]);
    size_t from_network = 0;
    for (const auto& g : gaze[true]) from_network += g[4] == 1.0f && g[5] == 0.0f ? 1 : 0;
    EXPECT_GE(from_network, 20u) << "the gaze network hardly ran";
}

// The descriptors of four faces computed at once on the pool's workers (one network wrapper each,
// one shared session), then taken one face after another: no data race, and the descriptors of
// a task that computed each face itself.
TEST(Engine, ReidentificationDescriptorsOfSeveralFacesAtOnce) {
    LogLevel level(KV_LOG_ERRORS);
    SDKContext ctx;
    KVUserReidentificationTask ahead, plain;
    ASSERT_EQ(ahead.init(&ctx), 0);
    ASSERT_EQ(plain.init(&ctx), 0);
    cv::Mat image(480, 640, CV_8UC3);
    cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 255);
    std::vector<SDKFaceData> faces(4);
    for (size_t k = 0; k < faces.size(); ++k) {
        // Nose tip (30) and outer eye corners (36, 45) of a face 120 pixels wide.
        const float x0 = 40.0f + 140.0f * static_cast<float>(k), y0 = 150.0f + 10.0f * static_cast<float>(k);
        faces[k].face_points.x_68.assign(68, x0 + 60.0f);
        faces[k].face_points.y_68.assign(68, y0 + 70.0f);
        faces[k].face_points.x_68[36] = x0 + 20.0f;
        faces[k].face_points.y_68[36] = y0 + 40.0f;
        faces[k].face_points.x_68[45] = x0 + 100.0f;
        faces[k].face_points.y_68[45] = y0 + 42.0f;
    }
    auto descriptor = [&](KVUserReidentificationTask& task, const SDKFaceData& face) {
        task.component().set_face_points(face.face_points.x_68, face.face_points.y_68);
        uint16_t w = 640, h = 480, c = 3;
        task.component().set_image(w, h, c, image.data);
        EXPECT_EQ(task.component().run_create_features(), 0);
        return task.component().get_current_feature_data();
    };
    KVTask::LockHandle lock = ahead.acquireLock();
    ASSERT_EQ(ahead.prepareDescriptors(faces.size()), 0);
    ThreadPool pool;
    pool.start(4);
    std::vector<std::shared_ptr<ThreadPoolTaskHandle>> jobs;
    for (size_t k = 0; k < faces.size(); ++k)
        jobs.push_back(pool.addTask([&, k] { ahead.computeDescriptor(k, faces[k], image); }));
    for (auto& job : jobs) job->waitForTaskToComplete();
    std::vector<KVUserReidentificationFeatureData> taken;
    onnx_trace::start(0);
    for (const SDKFaceData& face : faces) taken.push_back(descriptor(ahead, face));
    uint64_t runs = 0;
    for (const auto& session : onnx_trace::stop()) runs += session.runs;
    EXPECT_EQ(runs, 0u) << "a descriptor computed ahead was computed again";
    ahead.discardDescriptors();
    for (size_t k = 0; k < faces.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "face " << k);
        EXPECT_TRUE(taken[k] == descriptor(plain, faces[k]));
    }
}

}  // namespace
}  // namespace tvk
