#include "engine/KVEmotionZonesTask.h"

namespace tvk {

// The emotion-zone component is not part of this build: no zones are known, the group stays
// invalid and zone changes report failure.

int KVEmotionZonesTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVEmotionZonesTask::reset() {}

bool KVEmotionZonesTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) { return cur.affect.valid; }

int KVEmotionZonesTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVEmotionZonesTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVEmotionZonesTask::run(cv::Mat&) { return 0; }

int KVEmotionZonesTask::getPredictions(SDKFaceData&) { return 0; }

void KVEmotionZonesTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

int KVEmotionZonesTask::load_emotion_zones_config(const std::string&) { return 1; }

void KVEmotionZonesTask::get_emotion_zones(std::vector<std::string>& labels) { labels.clear(); }

int KVEmotionZonesTask::add_emotion_zone(const std::string&, float, float, float, float) { return 1; }

int KVEmotionZonesTask::remove_emotion_zone(const std::string&) { return 1; }

}  // namespace tvk
