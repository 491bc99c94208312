#pragma once

#include <memory>

#include "components/KVGazeNetAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 2: gaze from the previous frame's eyes, landmarks, head angles and eye-closure unit.
class KVGazeNetTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // Whether the gaze network is due on this pass (by the previous frame's record and the frame
    // counter), so that prefetch is worth a worker of its own.
    bool prefetchDue(const SDKFaceData& prev) const;
    // The network ahead of the task, on the previous frame's landmarks, head angles and image,
    // while the action units (whose eye-closure unit the task also needs) are still being computed.
    // May run beside the other tasks of the pass; not beside this task's own steps.
    void prefetch(const SDKFaceData& prev, cv::Mat& image);

    // The component (null before init).
    KVGazeNetAPI* component() { return gaze_.get(); }

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    std::unique_ptr<KVGazeNetAPI> gaze_;
};

}  // namespace tvk
