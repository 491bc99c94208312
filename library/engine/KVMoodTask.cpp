/*
 * Passes valence and arousal on to a mood component. The run step does nothing, so getPredictions
 * copies what the component holds at that time, and a new mood is computed when estimate is
 * called.
 */
#include "engine/KVMoodTask.h"

namespace tvk {

int KVMoodTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    apply_neutral_reference();
    return 0;
}

// Both values must be set; with only one of them the component's reference is left as it is.
void KVMoodTask::apply_neutral_reference() {
    if (ctx_ != nullptr && ctx_->neutral_valence.has_value() && ctx_->neutral_arousal.has_value())
        component_->set_neutral_valence_arousal(*ctx_->neutral_valence, *ctx_->neutral_arousal);
}

// The estimator forgets its neutral reference on reset; the face's next readings are still measured
// against the engine's neutral mood.
void KVMoodTask::reset() { reset_estimator(); }

bool KVMoodTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) { return cur.affect.valid; }

int KVMoodTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) {
    component_->set_affect_data(cur.affect.valence, cur.affect.arousal, cur.affect.valid);
    return 0;
}

bool KVMoodTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVMoodTask::run(cv::Mat&) { return 0; }

int KVMoodTask::getPredictions(SDKFaceData& cur) {
    component_->get_predictions(cur.mood);
    return 0;
}

void KVMoodTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

// On a failure mood and valid keep the caller's values, so look at the returned code first.
int KVMoodTask::estimate(float& mood, bool& valid) {
    const int code = component_->run();
    if (code != 0) return code;
    KVMoodData data;
    component_->get_predictions(data);
    mood = data.mood;
    valid = data.valid;
    return 0;
}

void KVMoodTask::reset_estimator() {
    // The order matters: a reset after setting the reference would wipe it.
    component_->reset();
    apply_neutral_reference();
}

}  // namespace tvk
