#pragma once

#include <memory>

#include "components/KVImageQualityAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 9: image quality of the face, and the ImHO block: how frontal the head is, how much of the
// face is visible, and one score (0, 0.3, 0.6 or 1.0) that also becomes the confidence of the
// affect and emotion-zone results.
class KVImageQualityTask : public KVTask {
public:
    KVImageQualityTask();
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // 1.0 for a head within 35 degrees of yaw and 5 of pitch, falling to 0 at 45 degrees of yaw or
    // 15 of pitch.
    static float frontal_pose_score(float yaw, float pitch);
    // Weighted share of the seven facial regions whose landmarks are visible enough (0 unless the
    // landmark set has 68 visibility entries); also stored in cur.
    float compute_occlusion_score(SDKFaceData& cur) const;
    // The overall score from the two scores and the image's acceptable flag.
    static float imho_score(float frontal, float visibility, bool acceptable);

    const KVImageQualityData& lastResult() const { return last_; }
    bool computed() const { return computed_; }
    float lastImhoScore() const { return imho_; }

private:
    float ruleScore() const { return imho_score(frontal_, visibility_, last_.acceptable != 0); }

    const char* tag_ = "KV.Quorin";
    std::unique_ptr<KVImageQualityAPI> component_;
    SDKContext* ctx_ = nullptr;
    KVImageQualityData last_{};
    float frontal_ = 0.0f;
    float visibility_ = 0.0f;
    float imho_ = 0.0f;
    bool computed_ = false;
};

}  // namespace tvk
