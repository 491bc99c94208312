/*
 * Passes one face's action units, head angles and settings to a privately owned KVConfusion, and
 * wraps raw pixel buffers as OpenCV images for its overlay.
 */
#include "components/KVConfusionAPI.h"

#include "components/KVConfusion.h"

namespace tvk {

KVConfusionAPI::KVConfusionAPI() : confusion_(std::make_unique<KVConfusion>()) {}
// The destructor sits where KVConfusion is complete, as std::unique_ptr requires for deletion.
KVConfusionAPI::~KVConfusionAPI() = default;

void KVConfusionAPI::set_action_units(const std::vector<std::string>&, const std::vector<float>& values) {
    confusion_->set_action_units(values);
}
void KVConfusionAPI::set_head_angles(const float& yaw, const float& pitch, const float& roll) {
    confusion_->set_head_angles(yaw, pitch, roll);
}
void KVConfusionAPI::set_maximum_head_angles(const float& yaw, const float& pitch, const float& roll) {
    confusion_->set_maximum_head_angles(yaw, pitch, roll);
}
void KVConfusionAPI::set_minimum_queue_length(unsigned n) { confusion_->set_minimum_queue_length(n); }
int KVConfusionAPI::run() { return confusion_->run(); }
void KVConfusionAPI::get_predictions(KVConfusionPredictions& out) { confusion_->get_predictions(out); }
void KVConfusionAPI::reset() { confusion_->reset(); }
void KVConfusionAPI::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data) {
    if (data == nullptr || width == 0 || height == 0 || channels == 0) return;
    // The matrix borrows the caller's memory, so the text is drawn straight into data. No row
    // stride is given: rows must follow one another without padding.
    cv::Mat image(height, width, CV_8UC(channels), data);
    confusion_->overlay(image);
}

}  // namespace tvk
