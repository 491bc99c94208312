/*
 * Buffers audio through the component and scores it when there is something to score. A flag links
 * the calls: set_audio raises it, areDataRequirementsMet reports it, and run lowers it before
 * scoring. The face record stays untouched, so callers fetch the result with get_predictions.
 */
#include "engine/KVAVADTask.h"

namespace tvk {

int KVAVADTask::init(SDKContext* ctx) {
    component_.set_nthreads(ctx != nullptr ? ctx->component_threads() : 1);
    const int code = component_.init();
    initialised_ = code == 0;
    return code;
}

void KVAVADTask::reset() {
    component_.reset();
    audio_present_ = false;
}

bool KVAVADTask::areDataRequirementsMet(SDKFaceData&, SDKFaceData&) { return audio_present_; }

int KVAVADTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVAVADTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVAVADTask::run(cv::Mat&) {
    audio_present_ = false;
    return component_.run();
}

int KVAVADTask::getPredictions(SDKFaceData&) { return 0; }

void KVAVADTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

int KVAVADTask::set_audio(const uint8_t* data, const int& length, const int& sample_rate, const int& channels,
                          const int& bytes_per_sample) {
    const int code = component_.set_audio_input(data, length, sample_rate, channels, bytes_per_sample);
    // A refused chunk leaves the flag as it was, so audio accepted earlier still leads to a run.
    if (code == 0 || code == 4) audio_present_ = true;
    return code;
}

void KVAVADTask::get_predictions(KVAVADPredictions& out) { component_.get_predictions(out); }

}  // namespace tvk
