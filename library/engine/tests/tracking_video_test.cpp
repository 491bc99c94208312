// The engine with its product pipelines tracking a real face through a video: once with a detector
// double that reports where the face is, once with the product face detector. The landmarks, head
// angles and the track itself come from the real tracking slot.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "../../components/tests/face_video.h"
#include "engine/SDK.h"
#include "engine/SDKFactories.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

// Reports the known face box of the frame being analysed.
class KnownFaceDetector : public FaceDetector {
public:
    // Both pointers are shared with the test, which moves the index on, so a detector built once
    // by the engine still answers for the current frame.
    KnownFaceDetector(std::shared_ptr<std::vector<cv::Rect>> faces, std::shared_ptr<size_t> frame)
        : faces_(std::move(faces)), frame_(std::move(frame)) {}
    int init() override { return 0; }
    void set_nthreads(const uint16_t&) override {}
    void set_maximum_number_faces(int) override {}
    int detect(const uint16_t&, const uint16_t&, const uint16_t&, uint8_t*, KVFaceDetection& result) override {
        ++detections;
        // The index is not range-checked: the caller must set it to a valid entry before each run
        // of the engine.
        const cv::Rect r = (*faces_)[*frame_];
        result.boxes = {KVBoundingBox{r.x, r.y, r.width, r.height}};
        result.main_box = result.boxes.front();
        result.valid = true;
        return 0;
    }
    void reset() override {}
    int detections = 0;

private:
    std::shared_ptr<std::vector<cv::Rect>> faces_;
    std::shared_ptr<size_t> frame_;
};

enum class Detector { Known, Product };
class TrackingVideo : public testing::TestWithParam<Detector> {};

TEST_P(TrackingVideo, EngineTracksEveryFrameAfterTheFirstDetection) {
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
    const kvtest::FaceVideo video = kvtest::make_face_video(60);
    ASSERT_TRUE(video.error.empty()) << video.error;

    // The boxes and the index live in shared storage because the factory lambda and the detectors
    // it builds hold on to them.
    auto faces = std::make_shared<std::vector<cv::Rect>>(video.faces);
    auto frame_index = std::make_shared<size_t>(0);
    SDKFactories f = SDKFactories::product();
    // For Detector::Product the factories stay as they are, so the same loop runs with the product
    // detector.
    if (GetParam() == Detector::Known) {
        f.detector = [faces, frame_index](int) { return std::make_unique<KnownFaceDetector>(faces, frame_index); };
    }
    SDK sdk(std::move(f));
    sdk.set_max_faces_to_track(1);
    // Zero switches pacing off, so the loop runs as fast as the engine allows.
    sdk.set_min_process_time(0.0f);
    ASSERT_EQ(sdk.init(), 0);

    int tracked = 0, first = -1;
    std::vector<double> rotation, roll;
    for (size_t k = 0; k < video.frames.size(); ++k) {
        *frame_index = k;
        // The engine gets a clone, so nothing done to its image reaches the pixels in the video.
        cv::Mat frame = video.frames[k].clone();
        sdk.set_image(frame, 1.0f);
        sdk.run();
        const auto active = sdk.pipelines().getActivePipelinesVector();
        // Empty frames are tolerated only until the first detection; after that, a lost face fails
        // the size check below.
        if (first < 0 && active.empty()) continue;  // not detected yet
        if (first < 0) first = static_cast<int>(k);
        ASSERT_EQ(active.size(), 1u) << "frame " << k;
        const SDKFaceData& r = active.front()->getCompletedFrameData();
        if (r.face_points.valid && r.face_points.x_68.size() == 68) ++tracked;
        rotation.push_back(video.rotation[k]);
        // An invalid orientation counts as 0.0 instead of being left out, which keeps both vectors
        // the same length and paired frame by frame.
        roll.push_back(r.face_orientation.valid ? r.face_orientation.roll : 0.0);
    }
    // Restored ahead of the final checks, because a failed ASSERT or the skip leaves the test at
    // once.
    KVLogAPI::SetLogLevel(saved);
    ASSERT_EQ(first, 0) << "the face is detected on the first frame";
    // With the first detection on frame 0, all 60 frames must carry 68 valid points.
    EXPECT_EQ(tracked, 60);
    if (kvtest::model_status("face_tracking") == "stand-in") {
        GTEST_SKIP() << "tracked " << tracked << " of 60 frames; the roll check needs a trained landmark "
                     << "network and the embedded one is a stand-in";
    }
    EXPECT_GE(kvtest::roll_sign_agreement(rotation, roll), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Detectors, TrackingVideo, testing::Values(Detector::Known, Detector::Product),
                         [](const testing::TestParamInfo<Detector>& i) {
                             // GoogleTest needs unique names of letters and digits here; they end
                             // the test's full name, as in ".../KnownBoxes".
                             return i.param == Detector::Known ? std::string("KnownBoxes")
                                                               : std::string("FaceDetector");
                         });

}  // namespace
}  // namespace tvk
