/*
 * Declares the task that maps valid affect to emotion zones, plus calls to load, list, add and
 * remove zones. Evaluation and editing share one component, so the zones being edited are the ones
 * the face is measured against.
 */
#pragma once

#include <memory>

#include "components/KVEmotionZonesAPI.h"
#include "engine/KVTask.h"
#include <string>
#include <vector>

namespace tvk {

// Slot 6: emotion zones of the face's valence and arousal.
class KVEmotionZonesTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // Loads a zone map file; lists the loaded zones on success.
    int load_emotion_zones_config(const std::string& path);
    void get_emotion_zones(std::vector<std::string>& labels);
    // Passes the zone to this task's own component and returns its code; tasks of other pipelines
    // are not told.
    int add_emotion_zone(const std::string& label, float valence, float arousal, float valence_spread,
                         float arousal_spread);
    int remove_emotion_zone(const std::string& label);

private:
    const char* tag_ = "KV.Quorin";
    SDKContext* ctx_ = nullptr;
    // Created with the task, so the zone calls have a component to act on before init.
    std::unique_ptr<KVEmotionZonesAPI> component_ = std::make_unique<KVEmotionZonesAPI>();
};

}  // namespace tvk
