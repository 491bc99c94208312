#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <string>

namespace KV {

// Fits the 3-D face shape model (66 points: a mean shape and 24 modes of variation) to the 66-point
// landmark set under a scaled orthographic camera. The pose parameters are, in order: scale s,
// rotations rx, ry, rz (radians, R = Rx(rx) Ry(ry) Rz(rz)), translations tx, ty, tz. Shapes are laid
// out as 198 values: the 66 x, then the 66 y, then the 66 z.
class PoseEstimation {
public:
    static constexpr int kPoints = 66;
    static constexpr int kModes = 24;
    static constexpr int kIterations = 10;
    static constexpr double kTolerance = 1e-5;

    PoseEstimation();

    // False when the built-in model could not be loaded; every fit then fails with 1.
    bool loaded() const { return !mean_.empty(); }

    // Points: 66 rows by 2 columns of float (x, y). Returns 1 (outputs untouched) for any other input.
    int convert_shapes(const cv::Mat& points, std::array<float, 7>& pose, std::array<float, 198>& shape);
    // The 66 x followed by the 66 y.
    int convert_shapes(const std::array<float, 132>& observed, std::array<float, 7>& pose,
                       std::array<float, 198>& shape);

    // The steps of the fit. observed: 1 x 132 (x then y); params: 1 x 24; pose: 7 values; shapes: 1 x 198.
    // get_params returns the number of iterations it ran.
    int get_params(const cv::Mat& observed, cv::Mat& params, std::array<double, 7>& pose) const;
    void get_shape2(const cv::Mat& params, const std::array<double, 7>& pose, cv::Mat& fitted) const;
    void get_shape3(const cv::Mat& params, cv::Mat& model_shape) const;
    void align_shapes(const cv::Mat& observed, const cv::Mat& model_shape, std::array<double, 7>& pose) const;

    static void eul_to_rot_mat(const std::array<double, 7>& pose, cv::Matx33d& R);
    static void eul_to_rot_mat_core(double rx, double ry, double rz, cv::Matx33d& R);
    static void rot_mat_to_eul(const cv::Matx33d& R, double& rx, double& ry, double& rz);
    static void add_row(cv::Matx33d& R);
    static void add_row(const cv::Matx23d& rows, cv::Matx33d& R);

    const cv::Mat& mean_shape() const { return mean_; }
    const cv::Mat& modes() const { return modes_; }

private:
    cv::Mat mean_;   // 1 x 198, double
    cv::Mat modes_;  // 24 x 198, double
};

namespace shape_model {
// The built-in tables, decrypted and parsed once per process; empty matrices when that failed.
const cv::Mat& mean();
const cv::Mat& modes();
}  // namespace shape_model

}  // namespace KV
