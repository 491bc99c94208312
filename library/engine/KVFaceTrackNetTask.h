#pragma once

#include <memory>

#include "components/KVFaceTrackNetAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Slot 0: hands the current frame and the face box to the landmark tracker; the tracker works on
// its own thread while the other tasks run, and its result is collected at the end of the pass.
class KVFaceTrackNetTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // The box handed on by the last addData (chosen and clamped).
    const KVBoundingBox& faceBox() const { return face_box_; }
    // The tracker (null before init).
    KVFaceTrackNetAPI* tracker() { return tracker_.get(); }

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    int init_code_ = 2;          // the tracker's init result; 2 before init
    bool image_handed_ = false;  // the tracker has a frame whose result is still to be collected
    KVBoundingBox face_box_;
    KVFacePoints points_;
    KVFaceOrientation orientation_;
    KVFacePosition position_;
    std::unique_ptr<KVFaceTrackNetAPI> tracker_;
};

}  // namespace tvk
