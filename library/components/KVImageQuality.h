#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "components/KVImageQualityRecords.h"

namespace tvk {

// A growable N x 1 matrix of points with N_DIM coordinates of type T.
template <typename T, int N_DIM>
using KVMatOfPoints = cv::Mat_<cv::Vec<T, N_DIM>>;

// Per pixel the largest of the three channel values (a one-channel image is returned as it is).
cv::Mat computeVChannelOnly(const cv::Mat& image);

// The thresholds of one kind of picture (colour or near-infrared).
struct KVImageQualityParams {
    // Box path.
    float box_sharpness_limit;  // blurry below
    float box_dark_limit;       // too dark below
    float box_bright_limit;     // too bright above
    // Uneven illumination: each difference of region means ramps from 0 (lower) to 1 (upper).
    float uneven_lower;
    float uneven_upper;
    float uneven_range;
    float uneven_pair_weight;   // the four left/right pairs
    float uneven_other_weight;  // the ten pairs on one side
    float uneven_cap;
    float uneven_normaliser;
    float uneven_limit;  // fails above
    // Dark regions: mean below and deviation below, per kind (eyes, nose, cheeks, mouth).
    std::array<float, 4> dark_mean;
    std::array<float, 4> dark_deviation;
    // Bright eyes, noses and mouths; bright cheeks.
    float bright_mean;
    float bright_deviation;
    float bright_cheek_mean;
    float bright_cheek_deviation;
    // Glare around the eyes.
    float glare_value;  // saturated at or above
    float glare_limit;  // fails above
    // Eye blur against the cheeks: colour ramp (1 below low, 0 above high) or a hard limit.
    float eye_blur_low;
    float eye_blur_high;
    float eye_blur_range;
    float eye_blur_cap;
    float eye_blur_normaliser;
    float eye_blur_hard_limit;
    // Sharpness limit of the lower face regions.
    float region_blur_limit;

    static KVImageQualityParams colour();
    static KVImageQualityParams nir();
};

// What was measured on one face region; values not measured are NaN.
struct KVRegionMeasures {
    float sharpness = std::numeric_limits<float>::quiet_NaN();
    float glare = std::numeric_limits<float>::quiet_NaN();
    float mean = std::numeric_limits<float>::quiet_NaN();
    float deviation = std::numeric_limits<float>::quiet_NaN();
    float inner_mean = std::numeric_limits<float>::quiet_NaN();       // eyes: outside the eye opening
    float inner_deviation = std::numeric_limits<float>::quiet_NaN();  // eyes: outside the eye opening
};

// Decides whether a face image is usable: blur, darkness, brightness, uneven light, glare on the
// eyes and near-infrared pictures. Pure image processing. With landmarks (68 points) the face is
// levelled, normalised to 200 pixels and measured in nine regions; without them only the face box
// (or the whole frame) is judged.
class KVImageQuality {
public:
    static constexpr int kLandmarks = 68;
    static constexpr float kFaceSize = 200.0f;

    KVImageQuality();

    void set_face_coordinates(const cv::Rect& box) { box_ = box; }
    // N x 2 float points (x, y per row).
    void set_face_points(const cv::Mat& points);
    // Marks the points handed over as unusable: the next run refuses (1) instead of reading them.
    void refuse_face_points();
    // Judges the face in a 3-channel 8-bit BGR frame; 0 on success, 1 on failure.
    int run(const cv::Mat& image);
    void get_predictions(KVImageQualityData& out) const { out = data_; }
    void overlay(cv::Mat& image, const KVImageQualityData& data) const;
    void reset();

    // The auxiliary measures.
    int mask_and_crop_face(const cv::Mat& image, const std::vector<cv::Point>& contour, cv::Mat& face,
                           cv::Mat& mask) const;
    bool is_NIR(const cv::Mat& image) const;
    std::vector<std::pair<std::string, cv::Mat>> get_cropped_face_regions(const cv::Mat& face,
                                                                          const KVMatOfPoints<int, 2>& points,
                                                                          bool nir);
    int mask_image_full_image(const cv::Mat& region, const std::vector<cv::Point>& polygon, bool invert, cv::Mat& out,
                              cv::Mat& mask) const;
    static float calculate_laplacian_variance(const cv::Mat& grey, const cv::Mat& mask, float factor);
    static std::pair<float, float> compute_illumination(const cv::Mat& region, const cv::Mat& mask, bool nir,
                                                        const cv::Mat& channel);
    static float glare_check(const cv::Mat& region, bool nir);
    static bool blur_quality(const cv::Mat& image, float limit);
    static void image_brightness_quality(const cv::Mat& image, float low, float high, bool& too_dark, bool& too_bright);
    static float calc_image_sharpness(const cv::Mat& image);
    static float calc_image_brightness(const cv::Mat& image);

    // State read by tests.
    const cv::Rect& face_box() const { return box_; }
    const cv::Mat& face_points() const { return points_; }
    // The measures of the last landmark-path run, by region name.
    const std::map<std::string, KVRegionMeasures>& region_measures() const { return measures_; }

private:
    int run_box_path(const cv::Mat& image);
    int run_landmark_path(const cv::Mat& image);
    int measure_regions(const std::vector<std::pair<std::string, cv::Mat>>& regions,
                        const KVMatOfPoints<int, 2>& points, bool nir);
    void apply_rules(const KVImageQualityParams& p, bool nir);

    const char* tag_ = "KV.ImageQuality";
    KVImageQualityData data_{};
    cv::Rect box_{0, 0, 0, 0};
    cv::Mat points_;  // N x 2 float
    bool points_refused_ = false;
    float right_eye_bottom_ = -1.0f;
    float left_eye_bottom_ = -1.0f;
    float face_size_ = kFaceSize;
    std::vector<std::pair<std::string, std::vector<int>>> regions_;
    std::map<std::string, std::vector<int>> openings_;
    KVImageQualityParams colour_;
    KVImageQualityParams nir_;
    std::map<std::string, KVRegionMeasures> measures_;
};

}  // namespace tvk
