/*
 * Forwards each call to one owned engagement object, which holds all inputs and history, so one
 * instance should follow one face. The inputs of a frame go in first, then run, and only then do
 * get_predictions and overlay reflect that frame.
 */
#include "components/KVInteractionEngagementAPI.h"

#include "components/KVInteractionEngagement.h"

namespace tvk {

KVInteractionEngagementAPI::KVInteractionEngagementAPI() : engagement_(std::make_unique<KVInteractionEngagement>()) {}
// The owned type is complete only in this file, which the deletion by unique_ptr requires.
KVInteractionEngagementAPI::~KVInteractionEngagementAPI() = default;

void KVInteractionEngagementAPI::set_head_orientation(float pitch, float yaw, float roll) {
    engagement_->set_head_orientation(pitch, yaw, roll);
}
void KVInteractionEngagementAPI::set_head_depth(float depth) { engagement_->set_head_depth(depth); }
void KVInteractionEngagementAPI::set_gaze(float pitch, float yaw) { engagement_->set_gaze(pitch, yaw); }
void KVInteractionEngagementAPI::set_eye_aspect_ratio(float left, float right) {
    engagement_->set_eye_aspect_ratio(left, right);
}
void KVInteractionEngagementAPI::set_vvad_confidence(float confidence) { engagement_->set_vvad_confidence(confidence); }
void KVInteractionEngagementAPI::set_avad_confidence(float confidence) { engagement_->set_avad_confidence(confidence); }
void KVInteractionEngagementAPI::run(float dt) { engagement_->run(dt); }
void KVInteractionEngagementAPI::get_predictions(KVInteractionEngagementPredictions& out) {
    engagement_->get_predictions(out);
}
void KVInteractionEngagementAPI::reset() { engagement_->reset(); }
void KVInteractionEngagementAPI::overlay(unsigned width, unsigned height, unsigned channels, uint8_t* data, float x,
                                         float y) {
    // A channel count of 0 has to be turned away too, as it forms no valid matrix type below.
    if (data == nullptr || width == 0 || height == 0 || channels == 0) return;
    // Wraps the caller's pixels without copying, so the text is drawn straight into that buffer;
    // rows must follow each other without padding.
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC(static_cast<int>(channels)), data);
    engagement_->overlay(image, x, y);
}

}  // namespace tvk
