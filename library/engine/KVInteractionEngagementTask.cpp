/*
 * Collects what one face shows about its wish to interact and lets a component turn it into an
 * engagement result. Landmarks are required; head angles, depth, gaze and speaking confidence are
 * passed on when valid. addData also measures the time since the previous record, which run hands
 * to the component, so addData must come first.
 */
#include "engine/KVInteractionEngagementTask.h"

#include "engine/KVTaskUtils.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

int KVInteractionEngagementTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVInteractionEngagementTask::reset() {
    component_->reset();
    elapsed_ = 0.0f;
}

bool KVInteractionEngagementTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.face_points.valid;
}

int KVInteractionEngagementTask::addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat&) {
    float a = 0.0f, b = 0.0f;
    // Done before the setters, so a face with too few landmarks fails without changing the
    // component's inputs.
    if (!eyeAspectRatios(cur.face_points, a, b)) {
        KV_ERROR(tag_, "Interaction engagement needs at least 48 landmarks, got %zu", cur.face_points.x_68.size());
        return KV_FAILURE;
    }
    // An invalid input is left out and not sent as zero, which would read as a real measurement.
    if (cur.face_orientation.valid)
        component_->set_head_orientation(cur.face_orientation.pitch, cur.face_orientation.yaw,
                                         cur.face_orientation.roll);
    if (cur.face_position.valid) component_->set_head_depth(cur.face_position.z);
    if (cur.gaze.valid) component_->set_gaze(cur.gaze.pitch, cur.gaze.yaw);
    component_->set_eye_aspect_ratio(a, b);
    if (cur.vvad.valid) component_->set_vvad_confidence(cur.vvad.confidence);
    // Milliseconds to seconds: records stamped 1000 and 1040 give 0.04.
    elapsed_ = static_cast<float>(timestampDifference(cur.timestamp_ms, prev.timestamp_ms)) / 1000.0f;
    return 0;
}

bool KVInteractionEngagementTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) {
    return true;
}

int KVInteractionEngagementTask::run(cv::Mat&) {
    component_->run(elapsed_);
    return 0;
}

int KVInteractionEngagementTask::getPredictions(SDKFaceData& cur) {
    component_->get_predictions(cur.engagement);
    return 0;
}

void KVInteractionEngagementTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    component_->overlay(width, height, channels, pixels, static_cast<float>(width) - 100.0f, 100.0f);
}

}  // namespace tvk
