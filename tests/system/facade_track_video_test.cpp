// Through the facade: a video made from a real face photograph, the face moving and turning over
// 60 frames, is tracked on every frame after the first detection, and the published roll follows
// the turn.
#include <gtest/gtest.h>

#include <vector>

#include "face_video.h"
#include "api/QuorinAPI.h"
#include "kvtest/facade.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

TEST(FacadeTracking, MovingTurningFaceIsTrackedOnEveryFrameAfterTheFirstDetection) {
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
    const kvtest::FaceVideo video = kvtest::make_face_video(60);
    ASSERT_TRUE(video.error.empty()) << video.error;

    QuorinAPI api;
    api.set_min_process_time(0.0f);
    api.set_video_fps(15.0f);
    ASSERT_EQ(api.init(), 0);
    int first = -1, tracked = 0, after_first = 0;
    std::vector<double> rotation, roll;
    for (size_t k = 0; k < video.frames.size(); ++k) {
        const std::vector<QuorinPredictions> faces = kvtest::run_frame_and_report(api, video.frames[k]);
        if (first < 0 && faces.empty()) continue;
        if (first < 0) first = static_cast<int>(k);
        ++after_first;
        ASSERT_EQ(faces.size(), 1u) << "frame " << k;
        const QuorinPredictions& p = faces.front();
        if (p.landmarks.valid && p.landmarks.x.size() == 68) ++tracked;
        rotation.push_back(video.rotation[k]);
        roll.push_back(p.head_angles_valid ? p.head_roll : 0.0);
    }
    KVLogAPI::SetLogLevel(saved);
    ASSERT_GE(first, 0) << "the face was never detected";
    EXPECT_EQ(tracked, after_first) << "first detection on frame " << first;
    if (kvtest::model_status("face_tracking") == "stand-in") {
        GTEST_SKIP() << "tracked " << tracked << " of " << after_first << " frames after the first detection; the "
                     << "roll check needs a trained landmark network and the embedded one is a stand-in";
    }
    EXPECT_GE(kvtest::roll_sign_agreement(rotation, roll), 0.9);
}

}  // namespace
}  // namespace tvk
