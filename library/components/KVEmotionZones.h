#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "components/KVEmotionZonesRecords.h"

namespace tvk {

// Named zones of the valence-arousal plane. Each zone is a two-dimensional normal density sampled
// once on a 200 x 200 grid over [-1, 1]^2 and scaled to a peak of 1; a query reads every zone's grid
// at the cell nearest (valence, -arousal).
class KVEmotionZones {
public:
    static constexpr uint32_t kGridSize = 200;

    int init();                         // the built-in map
    int init(const std::string& path);  // a user map file (a regular file of at most 1 MiB)
    // Replaces every zone by the zones of the lines (the first line is a header and is not passed).
    // Numbers are read in the classic locale. A map whose result is not 0 leaves the zones as they
    // were before the call; a map holds at most 64 zones.
    int parse_map(const std::vector<std::string>& lines);

    void set_affect_data(float valence, float arousal, bool valid);
    int run();
    void get_predictions(KVEmotionZonesData& out) const;
    void reset();

    void get_emotion_labels(std::vector<std::string>& labels) const;
    int get_emotion_zone(const std::string& label, float& mu_v, float& mu_r, float& sigma_v, float& sigma_r) const;
    int add_emotion_zone(const std::string& label, float mu_v, float mu_r, float sigma_v, float sigma_r);
    int remove_emotion_zone(const std::string& label);
    int test_emotion_pdf_generation();

    // The grid of a zone (empty when the label is unknown).
    cv::Mat grid_of(const std::string& label) const;
    // The axis value of grid index k.
    static double axis(uint32_t k);

private:
    int find(const std::string& label) const;
    int regenerate_pdf(float mu_v, float mu_r, float sigma_v, float sigma_r, cv::Mat& grid) const;
    void clear_zones();
    int read_map(const std::vector<std::string>& lines);

    std::string tag_ = "KV.EmotionZones";
    std::vector<std::string> labels_;
    std::vector<float> mu_v_, mu_r_, sigma_v_, sigma_r_;
    std::vector<cv::Mat> grids_;
    uint32_t rows_ = kGridSize, cols_ = kGridSize;

    float valence_ = 0.0f, arousal_ = 0.0f;
    bool input_valid_ = false;

    std::vector<float> values_;
    std::string current_label_;
    bool valid_ = false;
};

}  // namespace tvk
