#include "engine/KVAffectNetTask.h"

namespace tvk {

// The affect component is not part of this build: the task hands nothing on and the affect group
// stays invalid.

int KVAffectNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVAffectNetTask::reset() {}

bool KVAffectNetTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) {
    if (cur.face_orientation.valid && cur.face_points.valid && cur.au_output.valid) return true;
    // Keep the last values on screen, but say they are not current.
    cur.affect = prev.affect;
    cur.affect.valid = false;
    return false;
}

int KVAffectNetTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVAffectNetTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 2 == 0) {
        cur.affect = prev.affect;
        return false;
    }
    return true;
}

int KVAffectNetTask::run(cv::Mat&) { return 0; }

int KVAffectNetTask::getPredictions(SDKFaceData&) { return 0; }

void KVAffectNetTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
