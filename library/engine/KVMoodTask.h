#pragma once

#include <memory>

#include "components/KVMoodAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 7: accumulates valence and arousal; the mood is estimated on request.
class KVMoodTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // Runs the mood estimator: 0 with the estimate, else the estimator's code.
    int estimate(float& mood, bool& valid);
    void reset_estimator();

private:
    void apply_neutral_reference();

    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    std::unique_ptr<KVMoodAPI> component_ = std::make_unique<KVMoodAPI>();
};

}  // namespace tvk
