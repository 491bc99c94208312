#include "engine/KVInteractionEngagementTask.h"

#include "engine/KVTaskUtils.h"
#include "runtime/KVLog.h"

namespace tvk {

// The engagement component is not part of this build: the inputs are prepared but nothing is
// handed on, and the group stays invalid.

int KVInteractionEngagementTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVInteractionEngagementTask::reset() { elapsed_ = 0.0f; }

bool KVInteractionEngagementTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.face_points.valid;
}

int KVInteractionEngagementTask::addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat&) {
    float a = 0.0f, b = 0.0f;
    if (!eyeAspectRatios(cur.face_points, a, b)) {
        KV_ERROR(tag_, "Interaction engagement needs at least 48 landmarks, got %zu", cur.face_points.x_68.size());
        return 1;
    }
    elapsed_ = static_cast<float>(timestampDifference(cur.timestamp_ms, prev.timestamp_ms)) / 1000.0f;
    return 0;
}

bool KVInteractionEngagementTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) {
    return true;
}

int KVInteractionEngagementTask::run(cv::Mat&) { return 0; }

int KVInteractionEngagementTask::getPredictions(SDKFaceData&) { return 0; }

void KVInteractionEngagementTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
