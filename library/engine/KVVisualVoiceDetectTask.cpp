/*
 * Judges talking per face by queueing the 68-point landmarks of each frame and handing them to the
 * component in batches. Points and frame intervals collect in addData; run passes the queued
 * frames on with one mean interval and empties the queues, and getPredictions then copies the
 * result into the face's record. With the inference increment on, areTimeRequirementsMet lets only
 * every fifth frame through, so the queues bridge the frames between.
 */
#include "engine/KVVisualVoiceDetectTask.h"

#include "engine/KVTaskUtils.h"

namespace tvk {

int KVVisualVoiceDetectTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    component_.set_nthreads(ctx != nullptr ? ctx->component_threads() : 1);
    return component_.init();
}

void KVVisualVoiceDetectTask::reset() {
    component_.reset();
    queue_x_.clear();
    queue_y_.clear();
    intervals_.fill(0);
    interval_index_ = 0;
}

bool KVVisualVoiceDetectTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) { return cur.face_points.valid; }

int KVVisualVoiceDetectTask::addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat&) {
    intervals_[interval_index_] = timestampDifference(cur.timestamp_ms, prev.timestamp_ms);
    // Wraps from 9 to 0, so the oldest interval is the next one overwritten.
    interval_index_ = (interval_index_ + 1) % intervals_.size();
    queue_x_.push_back(cur.face_points.x_68);
    queue_y_.push_back(cur.face_points.y_68);
    return 0;
}

bool KVVisualVoiceDetectTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    // Frames 2, 7, 12 and so on pass; on the others the previous frame's result is carried over so
    // the record does not lose it.
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 5 != 2) {
        cur.vvad = prev.vvad;
        return false;
    }
    return true;
}

// Divides by all ten slots even while some are still 0: after two intervals of 30 ms it gives 6
// ms, not 30.
float KVVisualVoiceDetectTask::meanInterval() const {
    uint64_t sum = 0;
    for (uint64_t v : intervals_) sum += v;
    return static_cast<float>(sum) / static_cast<float>(intervals_.size());
}

int KVVisualVoiceDetectTask::run(cv::Mat&) {
    // The frames queued since the last run, oldest first, all with the current mean interval; the
    // component judges which of them to take (and reports the ones it refuses).
    const float interval = meanInterval();
    for (size_t i = 0; i < queue_x_.size(); ++i) component_.set_face_points(queue_x_[i], queue_y_[i], interval);
    // Both queues empty together, since run indexes them in step and a frame left behind would be
    // fed twice.
    queue_x_.clear();
    queue_y_.clear();
    return component_.run();
}

int KVVisualVoiceDetectTask::getPredictions(SDKFaceData& cur) {
    component_.get_predictions(cur.vvad);
    return 0;
}

void KVVisualVoiceDetectTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    component_.overlay(width, height, channels, pixels, 40.0f, 600.0f);
}

}  // namespace tvk
