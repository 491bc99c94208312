#include "engine/KVConfusionTask.h"

namespace tvk {

// The confusion component is not part of this build: the group stays invalid.

int KVConfusionTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVConfusionTask::reset() {}

bool KVConfusionTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.affect.valid && cur.face_orientation.valid;
}

int KVConfusionTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVConfusionTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVConfusionTask::run(cv::Mat&) { return 0; }

int KVConfusionTask::getPredictions(SDKFaceData&) { return 0; }

void KVConfusionTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
