/*
 * Forwards each call to the mood calculator it owns, which holds all the state, so the calls need
 * the same order here as there.
 */
#include "components/KVMoodAPI.h"

#include "components/KVMood.h"

namespace tvk {

KVMoodAPI::KVMoodAPI() : mood_(std::make_unique<KVMood>()) {}
// Defined here, where KVMood is complete, because unique_ptr needs the full type to delete it.
KVMoodAPI::~KVMoodAPI() = default;

void KVMoodAPI::set_neutral_valence_arousal(float valence, float arousal) {
    mood_->set_neutral_valence_arousal(valence, arousal);
}
void KVMoodAPI::set_parameters(float valence_weight, float arousal_weight, float starting_weight, float ramp_fraction) {
    mood_->set_parameters(valence_weight, arousal_weight, starting_weight, ramp_fraction);
}
void KVMoodAPI::set_affect_data(const float& valence, const float& arousal, const bool& valid) {
    mood_->set_affect_data(valence, arousal, valid);
}
int KVMoodAPI::run() { return mood_->run(); }
void KVMoodAPI::get_predictions(KVMoodData& out) { mood_->get_predictions(out); }
void KVMoodAPI::reset() { mood_->reset(); }

}  // namespace tvk
