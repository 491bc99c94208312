/*
 * Declares the task that turns valid gaze and face position into an attention result, together
 * with the calls that configure its component. Those calls need init first, since init creates the
 * component they act on.
 */
#pragma once

#include <memory>
#include <string>

#include "components/KVAttentionAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 5: which area of interest the face looks at.
class KVAttentionTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // The engine's configuration calls; 1 before init.
    int load_object_mappings(const std::string& path);
    int load_camera_calibration(const std::string& path);
    // Before init this call and set_camera_transform do nothing and report nothing.
    void set_look_ahead_angles(float first, float second);
    void set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5);

    // The component (null before init).
    KVAttentionAPI* component() { return attention_.get(); }

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    // Replaced on each init, so a pointer obtained from component() must not be kept across one.
    std::unique_ptr<KVAttentionAPI> attention_;
};

}  // namespace tvk
