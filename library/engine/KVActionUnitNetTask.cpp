#include "engine/KVActionUnitNetTask.h"

namespace tvk {

// The action-unit component is not part of this build: the task has no classes, hands nothing on
// and leaves the action-unit groups invalid.

int KVActionUnitNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVActionUnitNetTask::reset() {}

void KVActionUnitNetTask::init_filters(float) {}

bool KVActionUnitNetTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) {
    if (cur.face_points.valid) return true;
    cur.au_output.class_names = prev.au_output.class_names;
    cur.au_output.values = prev.au_output.values;
    cur.au_output.unclamped_values = prev.au_output.unclamped_values;
    cur.au_output.valid = false;
    return false;
}

int KVActionUnitNetTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVActionUnitNetTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 2 == 1) {
        cur.au_output = prev.au_output;
        return false;
    }
    return true;
}

int KVActionUnitNetTask::run(cv::Mat&) { return 0; }

int KVActionUnitNetTask::getPredictions(SDKFaceData&) { return 0; }

void KVActionUnitNetTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
