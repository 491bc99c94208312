/*
 * Declares a task that waits for valid affect and head orientation, then scores confusion from
 * action units and head angles into the face record.
 */
#pragma once

#include <memory>

#include "components/KVConfusionAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 8: confusion from the action units and head angles.
class KVConfusionTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    // Exists from construction, so reset and overlay can use it without a null check, even before
    // init.
    std::unique_ptr<KVConfusionAPI> component_ = std::make_unique<KVConfusionAPI>();
};

}  // namespace tvk
