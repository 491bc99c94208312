#pragma once

#include <string>
#include <vector>

#include "engine/KVTask.h"

namespace tvk {

// Slot 1: action units of the previous frame, published through per-unit output filters or
// against the face's enrolled neutral expression.
class KVActionUnitNetTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // Rebuilds the output filters; a target of 0 or more is set on every filter.
    void init_filters(float target);
    const std::vector<std::string>& classNames() const { return class_names_; }

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    std::vector<std::string> class_names_;
};

}  // namespace tvk
