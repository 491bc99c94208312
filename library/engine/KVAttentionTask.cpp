#include "engine/KVAttentionTask.h"

#include "engine/KVTaskUtils.h"
#include "runtime/KVLog.h"

namespace tvk {

// The attention component is not part of this build: nothing is handed on, the group stays
// invalid and its configuration calls report failure.

int KVAttentionTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVAttentionTask::reset() {}

bool KVAttentionTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.gaze.valid && cur.face_position.valid;
}

int KVAttentionTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) {
    float pupil_x = 0.0f, pupil_y = 0.0f;
    if (!pupilsPosition(cur.face_points, pupil_x, pupil_y)) {
        KV_ERROR(tag_, "Attention needs at least 48 landmarks, got %zu", cur.face_points.x_68.size());
        return 1;
    }
    return 0;
}

bool KVAttentionTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVAttentionTask::run(cv::Mat&) { return 0; }

int KVAttentionTask::getPredictions(SDKFaceData&) { return 0; }

void KVAttentionTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

int KVAttentionTask::load_object_mappings(const std::string&) { return 1; }

int KVAttentionTask::load_camera_calibration(const std::string&) { return 1; }

void KVAttentionTask::set_look_ahead_angles(float, float) {}

void KVAttentionTask::set_camera_transform(float, float, float, float, float, float) {}

}  // namespace tvk
