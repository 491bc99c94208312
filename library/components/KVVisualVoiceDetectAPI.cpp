/*
 * Forwards the public talking-detection calls to one detector owned through a pointer, which hides
 * the network runtime from users of the class. Row history, pace and last verdict live in that
 * detector, so the calls of one instance must follow a single face.
 */
#include "components/KVVisualVoiceDetectAPI.h"

#include "components/KVVisualVoiceDetect.h"

namespace tvk {

KVVisualVoiceDetectAPI::KVVisualVoiceDetectAPI() : detector_(std::make_unique<KVVisualVoiceDetect>()) {}
// Needs the complete detector type for unique_ptr's delete, hence its place here.
KVVisualVoiceDetectAPI::~KVVisualVoiceDetectAPI() = default;

int KVVisualVoiceDetectAPI::init() { return detector_->init(); }
void KVVisualVoiceDetectAPI::set_nthreads(const std::uint16_t& n) { detector_->set_nthreads(n); }
void KVVisualVoiceDetectAPI::print_model_info() { detector_->print_model_info(); }

// Hand over frames that will be skipped too: the detector sums their intervals to judge the pace.
int KVVisualVoiceDetectAPI::set_face_points(const std::vector<float>& x, const std::vector<float>& y, float interval) {
    return detector_->set_face_points(x, y, interval);
}

int KVVisualVoiceDetectAPI::run() { return detector_->run(); }
void KVVisualVoiceDetectAPI::get_predictions(KVVisualVoiceDetectPredictions& out) { detector_->get_predictions(out); }
void KVVisualVoiceDetectAPI::get_features(std::vector<float>& out) { detector_->get_features(out); }
void KVVisualVoiceDetectAPI::reset() { detector_->reset(); }

void KVVisualVoiceDetectAPI::overlay(const std::uint16_t& width, const std::uint16_t& height,
                                     const std::uint16_t& channels, std::uint8_t* data, float x, float y) {
    detector_->overlay(width, height, channels, data, x, y);
}

std::uint32_t KVVisualVoiceDetectAPI::sequence_length() const { return detector_->sequence_length(); }
size_t KVVisualVoiceDetectAPI::history_size() const { return detector_->history_size(); }

}  // namespace tvk
