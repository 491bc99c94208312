#include "engine/KVVisualVoiceDetectTask.h"

#include "engine/KVTaskUtils.h"

namespace tvk {

// The visual voice-activity component is not part of this build: the queued landmarks are dropped
// at each run and the group stays invalid.

int KVVisualVoiceDetectTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVVisualVoiceDetectTask::reset() {
    queue_x_.clear();
    queue_y_.clear();
    intervals_.fill(0);
    interval_index_ = 0;
}

bool KVVisualVoiceDetectTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) { return cur.face_points.valid; }

int KVVisualVoiceDetectTask::addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat&) {
    intervals_[interval_index_] = timestampDifference(cur.timestamp_ms, prev.timestamp_ms);
    interval_index_ = (interval_index_ + 1) % intervals_.size();
    queue_x_.push_back(cur.face_points.x_68);
    queue_y_.push_back(cur.face_points.y_68);
    return 0;
}

bool KVVisualVoiceDetectTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx,
                                                     cv::Mat&) {
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 5 != 2) {
        cur.vvad = prev.vvad;
        return false;
    }
    return true;
}

float KVVisualVoiceDetectTask::meanInterval() const {
    uint64_t sum = 0;
    for (uint64_t v : intervals_) sum += v;
    return static_cast<float>(sum) / static_cast<float>(intervals_.size());
}

int KVVisualVoiceDetectTask::run(cv::Mat&) {
    // Each queued frame, oldest first, would go to the component with meanInterval().
    queue_x_.clear();
    queue_y_.clear();
    return 0;
}

int KVVisualVoiceDetectTask::getPredictions(SDKFaceData&) { return 0; }

void KVVisualVoiceDetectTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
