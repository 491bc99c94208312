#include "engine/KVMoodTask.h"

namespace tvk {

// The mood estimator is not part of this build: nothing accumulates and no estimate exists.

int KVMoodTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVMoodTask::reset() {}

bool KVMoodTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) { return cur.affect.valid; }

int KVMoodTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVMoodTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVMoodTask::run(cv::Mat&) { return 0; }

int KVMoodTask::getPredictions(SDKFaceData&) { return 0; }

void KVMoodTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

int KVMoodTask::estimate(float&, bool&) { return 1; }

void KVMoodTask::reset_estimator() {}

}  // namespace tvk
