#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "runtime/KVONNXAPI.h"

namespace tvk {

// Head angles from 68 landmarks: a small network gives pitch and yaw, and the roll is the angle of a
// Procrustes alignment of the built-in level frontal reference face onto the landmarks.
class PoseEstimationV3 {
public:
    PoseEstimationV3();
    ~PoseEstimationV3();

    // Binds the head-pose network and checks its interface (input 1 x 136, output of two values in
    // two dimensions). Returns 0 on success.
    int init();
    void set_nthreads(const std::uint16_t& n) { nthreads_ = n; }
    // 68 rows of (x, y), float; empty when the built-in table could not be loaded.
    const cv::Mat& get_reference_procrustes() const { return reference_; }

    // points: 68 rows of (x, y) floats in frame pixels. angles: 3 x 1 float (pitch, yaw, roll, degrees).
    int estimate_head_pose(const cv::Mat& points, cv::Mat& angles);

    // Aligns Y onto X (both n rows of x, y): X ~ scale * Y * R + t. R is 2 x 2 and t is 1 x 2 (double).
    void procrustes(const cv::Mat& X, const cv::Mat& Y, cv::Mat& R, cv::Mat& t, float& scale);

    // Roll in degrees of a Procrustes rotation, rounded to two decimals (halves away from zero).
    static double roll_degrees(const cv::Mat& R);
    static double round_centi(double degrees);

private:
    std::string tag_ = "PoseEstimationV3";
    std::unique_ptr<KVONNXAPI> net_;
    std::uint16_t nthreads_ = 0;
    bool bound_ = false;
    cv::Mat reference_;
    float input_[136] = {};
};

}  // namespace tvk
