/*
 * Supplies the real parts the engine runs with: a face task for each pipeline slot, the shared
 * re-identification and audio tasks, the detector, the results writer, the overlay renderer, and
 * the clock and sleep of frame pacing. product() stores a callable for each one, so nothing is
 * built until the engine calls it. createFaceTask is the face_task entry, and enrolment also falls
 * back to it when that entry is empty.
 */
#include "engine/SDKFactories.h"

#include <thread>

#include "components/KVFaceDetectAPI.h"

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
#include "engine/KVUserReidentificationTask.h"
#include "engine/KVVisualVoiceDetectTask.h"
#include "engine/PipelineOverlayRenderer.h"
#include "output/CSVWriterMultiFace2.h"

namespace tvk {

namespace {

// The engine's detector: the face-detection component.
class ComponentFaceDetector : public FaceDetector {
public:
    // The number is cast to the component's enum as it is, so the caller has to pass one of that
    // enum's values.
    explicit ComponentFaceDetector(int type) : api_(static_cast<KVFaceDetectorType>(type)) {}
    int init() override { return api_.init(); }
    void set_nthreads(const uint16_t& n) override { api_.set_nthreads(n); }
    void set_maximum_number_faces(int n) override { api_.set_maximum_number_faces(n); }
    int detect(const uint16_t& width, const uint16_t& height, const uint16_t& channels, uint8_t* data,
               KVFaceDetection& result) override {
        return api_.detect(width, height, channels, data, result);
    }
    void reset() override { api_.reset(); }

private:
    KVFaceDetectAPI api_;
};

}  // namespace

// The slot numbers are shared with enrolment, which asks for 0, 1 and 9 when no idle pipeline
// lends it those tasks. Renumbering a case means changing analyseStillFace too.
std::unique_ptr<KVTask> createFaceTask(size_t slot) {
    switch (slot) {
        case 0: return std::make_unique<KVFaceTrackNetTask>();
        case 1: return std::make_unique<KVActionUnitNetTask>();
        case 2: return std::make_unique<KVGazeNetTask>();
        case 3: return std::make_unique<KVAffectNetTask>();
        case 4: return std::make_unique<KVVisualVoiceDetectTask>();
        case 5: return std::make_unique<KVAttentionTask>();
        case 6: return std::make_unique<KVEmotionZonesTask>();
        case 7: return std::make_unique<KVMoodTask>();
        case 8: return std::make_unique<KVConfusionTask>();
        case 9: return std::make_unique<KVImageQualityTask>();
        case 10: return std::make_unique<KVInteractionEngagementTask>();
        // A slot above 10 gives null, so a caller checks the result before calling init on it.
        default: return nullptr;
    }
}

// pool_threads is not set here and keeps its default of 4.
SDKFactories SDKFactories::product() {
    SDKFactories f;
    f.face_task = createFaceTask;
    f.reid_task = [] { return std::unique_ptr<KVTask>(std::make_unique<KVUserReidentificationTask>()); };
    f.audio_task = [] { return std::make_unique<KVAVADTask>(); };
    f.detector = [](int type) { return std::unique_ptr<FaceDetector>(std::make_unique<ComponentFaceDetector>(type)); };
    f.csv_writer = [] { return std::make_unique<CSVWriterMultiFace2>(); };
    f.overlay_renderer = [] { return std::make_unique<PipelineOverlayRenderer>(); };
    f.pacing_now = [] { return std::chrono::steady_clock::now(); };
    f.pacing_sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    return f;
}

}  // namespace tvk
