#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/KVEmotionZonesRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVEmotionZones;

// The emotion zone a face's valence and arousal fall into. Zone map text: a header line, then one
// line "label,valence centre,row centre,valence spread,row spread" per zone, where the row axis is
// the negated arousal.
class KV_EXPORT KVEmotionZonesAPI {
public:
    KVEmotionZonesAPI();
    ~KVEmotionZonesAPI();
    KVEmotionZonesAPI(const KVEmotionZonesAPI&) = delete;
    KVEmotionZonesAPI& operator=(const KVEmotionZonesAPI&) = delete;

    int init();
    int init(const std::string& path);
    void set_affect_data(float valence, float arousal, bool valid);
    int run();
    void get_predictions(KVEmotionZonesData& out);
    void reset();
    void get_emotion_labels(std::vector<std::string>& labels);
    int get_emotion_zone(const std::string& label, float& mu_v, float& mu_r, float& sigma_v, float& sigma_r);
    int add_emotion_zone(const std::string& label, float mu_v, float mu_r, float sigma_v, float sigma_r);
    int remove_emotion_zone(const std::string& label);
    int test_emotion_pdf_generation();

private:
    std::string tag_ = "KV.EmotionZonesAPI";
    std::unique_ptr<KVEmotionZones> zones_;
};

}  // namespace tvk
