#include "engine/KVImageQualityTask.h"

namespace tvk {

// The image-quality component is not part of this build: the group and the ImHO block stay
// invalid (skipped frames carry the previous flags forward).

int KVImageQualityTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVImageQualityTask::reset() {}

bool KVImageQualityTask::areDataRequirementsMet(SDKFaceData&, SDKFaceData&) { return true; }

int KVImageQualityTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVImageQualityTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 5 != 0) {
        cur.image_quality = prev.image_quality;
        return false;
    }
    return true;
}

int KVImageQualityTask::run(cv::Mat&) { return 0; }

int KVImageQualityTask::getPredictions(SDKFaceData&) { return 0; }

void KVImageQualityTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
