#pragma once

#include <memory>

#include "components/KVInteractionEngagementAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 10: intention to interact from head, gaze, eyes and speaking.
class KVInteractionEngagementTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // Seconds between the previous record and the current one (0 when the clock went backwards).
    float elapsedSeconds() const { return elapsed_; }

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    std::unique_ptr<KVInteractionEngagementAPI> component_ = std::make_unique<KVInteractionEngagementAPI>();
    float elapsed_ = 0.0f;
};

}  // namespace tvk
