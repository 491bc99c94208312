/*
 * Passes a face's gaze, pupil position and landmarks to the attention component and copies its
 * answer into the record. The component is created in init, so the other methods check for null
 * first. Configuration comes from the context during init or later through the setters and load
 * calls.
 */
#include "engine/KVAttentionTask.h"

#include "engine/KVTaskUtils.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

int KVAttentionTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    // A repeated init starts with a new component: settings made through this class's setters are
    // lost unless the context holds them too.
    attention_ = std::make_unique<KVAttentionAPI>();
    if (ctx == nullptr) return attention_->init();
    const auto& look = ctx->look_ahead_angles;
    // Context settings are applied before the component's own init. Both angles are needed; one
    // alone is ignored.
    if (look[0] && look[1]) attention_->set_look_ahead_angles(*look[0], *look[1]);
    const auto& t = ctx->camera_transform;
    bool all_set = true;
    // The transform is used when all six values are present, so a partly filled one has no effect.
    for (const auto& v : t) all_set = all_set && v.has_value();
    if (all_set) attention_->set_camera_transform(*t[0], *t[1], *t[2], *t[3], *t[4], *t[5]);
    return ctx->object_mappings_path.empty() ? attention_->init() : attention_->init(ctx->object_mappings_path);
}

void KVAttentionTask::reset() {
    if (attention_) attention_->reset();
}

bool KVAttentionTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.gaze.valid && cur.face_position.valid;
}

int KVAttentionTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) {
    float pupil_x = 0.0f, pupil_y = 0.0f;
    // The pupil position is worked out before the component receives anything, so a face with too
    // few landmarks leaves its earlier inputs unchanged.
    if (!pupilsPosition(cur.face_points, pupil_x, pupil_y)) {
        KV_ERROR(tag_, "Attention needs at least 48 landmarks, got %zu", cur.face_points.x_68.size());
        return KV_FAILURE;
    }
    if (!attention_) return KV_FAILURE;
    const KVGazePredictions& g = cur.gaze;
    attention_->set_gaze_angles(g.mean_pitch, g.mean_yaw, g.head_pose_fallback);
    attention_->set_gaze_vector(g.mean_vector_x, g.mean_vector_y, g.mean_vector_z);
    attention_->set_using_left_eye(g.left_eye_used);
    attention_->set_pupils_position(pupil_x, pupil_y);
    attention_->set_face_points(cur.face_points.x_68, cur.face_points.y_68);
    return 0;
}

bool KVAttentionTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVAttentionTask::run(cv::Mat&) { return attention_ ? attention_->run() : 1; }

int KVAttentionTask::getPredictions(SDKFaceData& cur) {
    // Without a component the record's attention is left as it is, and the call still returns 0.
    if (attention_) attention_->get_predictions(cur.attention);
    return 0;
}

void KVAttentionTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    if (attention_) attention_->overlay(width, height, channels, pixels, 100, 300);
}

int KVAttentionTask::load_object_mappings(const std::string& path) {
    return attention_ ? attention_->load_object_mappings(path) : 1;
}

int KVAttentionTask::load_camera_calibration(const std::string& path) {
    return attention_ ? attention_->load_camera_calibration(path) : 1;
}

void KVAttentionTask::set_look_ahead_angles(float first, float second) {
    if (attention_) attention_->set_look_ahead_angles(first, second);
}

void KVAttentionTask::set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5) {
    if (attention_) attention_->set_camera_transform(t0, t1, t2, t3, t4, t5);
}

}  // namespace tvk
