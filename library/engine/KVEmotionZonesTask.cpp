/*
 * Places a face's valence and arousal in emotion zones and writes the result to the record. Affect
 * must be valid first; addData then hands it over, run evaluates it and getPredictions copies the
 * outcome. The remaining calls load, list and edit the zones held by the same component.
 */
#include "engine/KVEmotionZonesTask.h"

#include "runtime/KVLog.h"

namespace tvk {

int KVEmotionZonesTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return component_->init();
}

void KVEmotionZonesTask::reset() { component_->reset(); }

// When this is false the record's emotion_zones field is not touched here, unlike the affect task,
// which copies its previous values.
bool KVEmotionZonesTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) { return cur.affect.valid; }

int KVEmotionZonesTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) {
    component_->set_affect_data(cur.affect.valence, cur.affect.arousal, cur.affect.valid);
    return 0;
}

bool KVEmotionZonesTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVEmotionZonesTask::run(cv::Mat&) { return component_->run(); }

int KVEmotionZonesTask::getPredictions(SDKFaceData& cur) {
    component_->get_predictions(cur.emotion_zones);
    return 0;
}

void KVEmotionZonesTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

int KVEmotionZonesTask::load_emotion_zones_config(const std::string& path) {
    // Loading a map initialises the component again, this time from the path. A failure returns
    // its code without listing labels.
    const int code = component_->init(path);
    if (code == 0) {
        KV_INFO(tag_, "EMOTION ZONES LOADED:");
        std::vector<std::string> labels;
        component_->get_emotion_labels(labels);
        for (const std::string& label : labels) KV_INFO(tag_, "\t\"%s\"", label.c_str());
    }
    return code;
}

void KVEmotionZonesTask::get_emotion_zones(std::vector<std::string>& labels) { component_->get_emotion_labels(labels); }

int KVEmotionZonesTask::add_emotion_zone(const std::string& label, float valence, float arousal, float valence_spread,
                                         float arousal_spread) {
    return component_->add_emotion_zone(label, valence, arousal, valence_spread, arousal_spread);
}

int KVEmotionZonesTask::remove_emotion_zone(const std::string& label) { return component_->remove_emotion_zone(label); }

}  // namespace tvk
