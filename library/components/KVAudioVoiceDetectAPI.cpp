/*
 * Forwards each call unchanged to a privately owned KVAudioVoiceDetect, which holds all the state,
 * so users of the exported class need not see the network or buffer types. The same order applies:
 * init, then audio, then run, then get_predictions.
 */
#include "components/KVAudioVoiceDetectAPI.h"

#include "components/KVAudioVoiceDetect.h"

namespace tvk {

KVAudioVoiceDetectAPI::KVAudioVoiceDetectAPI() : detector_(std::make_unique<KVAudioVoiceDetect>()) {}
// Defined here because std::unique_ptr needs the complete detector type to delete it, and the
// header only declares it.
KVAudioVoiceDetectAPI::~KVAudioVoiceDetectAPI() = default;

int KVAudioVoiceDetectAPI::init() { return detector_->init(); }
void KVAudioVoiceDetectAPI::set_nthreads(const std::uint16_t& n) { detector_->set_nthreads(n); }
void KVAudioVoiceDetectAPI::print_model_info() { detector_->print_model_info(); }

int KVAudioVoiceDetectAPI::set_audio_input(const std::uint8_t* data, const int& length, const int& sample_rate,
                                           const int& channels, const int& bytes_per_sample) {
    return detector_->set_audio_input(data, length, sample_rate, channels, bytes_per_sample);
}

int KVAudioVoiceDetectAPI::run() { return detector_->run(); }
void KVAudioVoiceDetectAPI::get_predictions(KVAVADPredictions& out) { detector_->get_predictions(out); }
void KVAudioVoiceDetectAPI::reset() { detector_->reset(); }
size_t KVAudioVoiceDetectAPI::buffered_samples() const { return detector_->buffered_samples(); }

}  // namespace tvk
