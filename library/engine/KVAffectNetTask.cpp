/*
 * Estimates affect from the 68-point landmarks and the published action units. Orientation, points
 * and action units must all be valid before addData passes the inputs on; otherwise the record
 * repeats the previous affect, marked invalid.
 */
#include "engine/KVAffectNetTask.h"

namespace tvk {

int KVAffectNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    component_->set_nthreads(ctx != nullptr ? ctx->component_threads() : 1);
    return component_->init();
}

void KVAffectNetTask::reset() { component_->reset(); }

bool KVAffectNetTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) {
    if (cur.face_orientation.valid && cur.face_points.valid && cur.au_output.valid) return true;
    // Keep the last values on screen, but say they are not current.
    cur.affect = prev.affect;
    // Must follow the copy, which would otherwise bring back the previous record's valid flag.
    cur.affect.valid = false;
    return false;
}

int KVAffectNetTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) {
    return component_->add_frame_data(cur.face_points.x_68, cur.face_points.y_68, cur.au_output.class_names,
                                      cur.au_output.values);
}

bool KVAffectNetTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    // This is the opposite parity to the action-unit task, so with inference_increment on the two
    // networks take turns: frame 4 repeats affect, and frame 5 computes it from the action units
    // carried over from frame 4.
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 2 == 0) {
        cur.affect = prev.affect;
        return false;
    }
    return true;
}

int KVAffectNetTask::run(cv::Mat&) { return component_->run(); }

int KVAffectNetTask::getPredictions(SDKFaceData& cur) {
    component_->get_predictions(cur.affect);
    return 0;
}

void KVAffectNetTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    component_->overlay(width, height, channels, pixels);
}

}  // namespace tvk
