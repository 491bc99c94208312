/*
 * Passes calls of the exported class on to the one KVEmotionZones object it creates in the
 * constructor and owns for its whole life. Arguments, out parameters and return codes go through
 * unchanged and nothing is checked or cached here, so the rules for ranges and call order are
 * those of that object.
 */
#include "components/KVEmotionZonesAPI.h"

#include "components/KVEmotionZones.h"

namespace tvk {

KVEmotionZonesAPI::KVEmotionZonesAPI() : zones_(std::make_unique<KVEmotionZones>()) {}
// Defaulted here and not in the header: destroying the unique_ptr needs the complete
// KVEmotionZones, which the header only forward-declares.
KVEmotionZonesAPI::~KVEmotionZonesAPI() = default;

int KVEmotionZonesAPI::init() { return zones_->init(); }
int KVEmotionZonesAPI::init(const std::string& path) { return zones_->init(path); }
void KVEmotionZonesAPI::set_affect_data(float valence, float arousal, bool valid) {
    zones_->set_affect_data(valence, arousal, valid);
}
int KVEmotionZonesAPI::run() { return zones_->run(); }
void KVEmotionZonesAPI::get_predictions(KVEmotionZonesData& out) { zones_->get_predictions(out); }
void KVEmotionZonesAPI::reset() { zones_->reset(); }
void KVEmotionZonesAPI::get_emotion_labels(std::vector<std::string>& labels) { zones_->get_emotion_labels(labels); }
int KVEmotionZonesAPI::get_emotion_zone(const std::string& label, float& mu_v, float& mu_r, float& sigma_v,
                                        float& sigma_r) {
    return zones_->get_emotion_zone(label, mu_v, mu_r, sigma_v, sigma_r);
}
int KVEmotionZonesAPI::add_emotion_zone(const std::string& label, float mu_v, float mu_r, float sigma_v,
                                        float sigma_r) {
    return zones_->add_emotion_zone(label, mu_v, mu_r, sigma_v, sigma_r);
}
int KVEmotionZonesAPI::remove_emotion_zone(const std::string& label) { return zones_->remove_emotion_zone(label); }
int KVEmotionZonesAPI::test_emotion_pdf_generation() { return zones_->test_emotion_pdf_generation(); }

}  // namespace tvk
