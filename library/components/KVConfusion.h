#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

#include "components/KVConfusionRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

// Draws the text at origin in black with thickness 4, then in the colour with thickness 2.
KV_EXPORT void overlay_text(cv::Mat& image, const std::string& text, const cv::Point& origin, const cv::Scalar& colour);

// How much a face frowns (AU04) against the other expressive units over the last frames.
class KVConfusion {
public:
    // Action-unit values per entry, in class order: AU01 AU02 AU04 AU05 AU06 AU07 AU09 AU10 AU12 ...
    static constexpr size_t kActionUnits = 15;

    // Appends one entry; 1 (nothing appended) when it holds fewer than 15 values.
    int set_action_units(const std::vector<float>& values);
    void set_head_angles(float yaw, float pitch, float roll);
    void set_maximum_head_angles(float yaw, float pitch, float roll);
    void set_minimum_queue_length(unsigned n);
    int run();
    void get_predictions(KVConfusionPredictions& out) const;
    void reset();
    void overlay(cv::Mat& image) const;

    size_t queue_size() const { return queue_.size(); }
    std::string overlay_text_line() const;

private:
    bool head_out_of_range() const;

    std::string tag_ = "KV.Confusion";
    bool valid_ = false;
    float score_ = 0.0f;
    uint32_t minimum_ = 30, maximum_ = 60;
    std::deque<std::vector<float>> queue_;
    std::array<float, 3> angles_{0.0f, 0.0f, 0.0f};
    std::array<float, 3> maximum_angles_{35.0f, 15.0f, 45.0f};
};

}  // namespace tvk
