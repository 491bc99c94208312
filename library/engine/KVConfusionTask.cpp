#include "engine/KVConfusionTask.h"

#include "runtime/KVResultCodes.h"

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

// The component refuses a head turned past its limits with its code 2. In the frame's folded result
// that code reads as "not initialised" and outranks every other face's: a caller (the live view)
// would take an analysed frame for one the library never saw. For the frame it is only a face
// without a confusion score this time, as while the component is still accumulating; the record
// keeps its previous score, marked invalid, either way.
int KVConfusionTask::run(cv::Mat&) {
    const int code = component_->run();
    return code == 2 ? KV_NOT_READY : code;
}

int KVConfusionTask::getPredictions(SDKFaceData& cur) {
    component_->get_predictions(cur.confusion);
    return 0;
}

void KVConfusionTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    component_->overlay(width, height, channels, pixels);
}

}  // namespace tvk
