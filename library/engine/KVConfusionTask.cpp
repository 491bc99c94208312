#include "engine/KVConfusionTask.h"

namespace tvk {

int KVConfusionTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVConfusionTask::reset() { component_->reset(); }

bool KVConfusionTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.affect.valid && cur.face_orientation.valid;
}

int KVConfusionTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) {
    component_->set_action_units(cur.au_output.class_names, cur.au_output.values);
    component_->set_head_angles(cur.face_orientation.yaw, cur.face_orientation.pitch, cur.face_orientation.roll);
    return 0;
}

bool KVConfusionTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVConfusionTask::run(cv::Mat&) { return component_->run(); }

int KVConfusionTask::getPredictions(SDKFaceData& cur) {
    component_->get_predictions(cur.confusion);
    return 0;
}

void KVConfusionTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    component_->overlay(width, height, channels, pixels);
}

}  // namespace tvk
