#pragma once

#include <array>
#include <vector>

#include "components/KVVisualVoiceDetectAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 4: talking judged from lip movement over the frames since its last run.
class KVVisualVoiceDetectTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // Mean of the ten last frame intervals in milliseconds (slots not yet written count 0).
    float meanInterval() const;
    size_t queuedFrames() const { return queue_x_.size(); }
    KVVisualVoiceDetectAPI& component() { return component_; }

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    KVVisualVoiceDetectAPI component_;
    std::array<uint64_t, 10> intervals_{};
    size_t interval_index_ = 0;
    std::vector<std::vector<float>> queue_x_;
    std::vector<std::vector<float>> queue_y_;
};

}  // namespace tvk
