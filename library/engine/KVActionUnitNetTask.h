#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/KVActionUnitNetAPI.h"
#include "components/KVSignalFilterAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 1: action units of the previous frame, published through per-unit output filters or
// against the face's enrolled neutral expression.
class KVActionUnitNetTask : public KVTask {
public:
    KVActionUnitNetTask();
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
    // The published record from the component's own: filtered, or measured against the neutral
    // face enrolled under key. Leaves out untouched when it throws.
    void init_output_au_data(const std::string& key, const KVActionUnitPredictions& raw, KVActionUnitPredictions& out);
    const std::vector<std::string>& classNames() const { return class_names_; }
    size_t filterCount() const { return filters_.size(); }
    KVSignalFilterAPI* filter(size_t i) { return i < filters_.size() ? filters_[i].get() : nullptr; }

private:
    void handToComponent(SDKFaceData& cur, cv::Mat& image);
    void resetFilters();

    const char* tag_ = "KV.Quorin";
    std::unique_ptr<KVActionUnitNetAPI> component_;
    SDKContext* ctx_ = nullptr;
    std::vector<std::string> class_names_;
    std::vector<float> processed_;
    std::vector<std::unique_ptr<KVSignalFilterAPI>> filters_;
    cv::Mat image_;  // the frame handed to the component, kept alive until run returns
};

}  // namespace tvk
