#include "components/KVPoseEstimation.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>
#include <vector>

#include "components/KVModelText.h"
#include "kv_models.h"
#include "runtime/KVLog.h"

namespace KV {

namespace {
const char* const TAG = "KV.PoseEstimation";

struct ShapeModelTables {
    cv::Mat mean;
    cv::Mat modes;
};

// Table: 25 lines of 198 numbers, the mean shape then the 24 modes.
ShapeModelTables load_tables() {
    ShapeModelTables t;
    std::string text;
    if (!tvk::decrypt_text_resource(tvk::models::pose_shape_model_model(), text)) {
        tvk::KV_ERROR(TAG, "UNABLE TO DECRYPT MODEL BUFFER");
        return t;
    }
    std::istringstream in(text);
    std::vector<double> values;
    double v = 0.0;
    while (in >> v) values.push_back(v);
    const size_t expected = static_cast<size_t>(PoseEstimation::kModes + 1) * 3 * PoseEstimation::kPoints;
    if (values.size() != expected) {
        tvk::KV_ERROR(TAG, "SHAPE MODEL HAS %zu VALUES, EXPECTED %zu", values.size(), expected);
        return t;
    }
    cv::Mat all(PoseEstimation::kModes + 1, 3 * PoseEstimation::kPoints, CV_64F, values.data());
    t.mean = all.row(0).clone();
    t.modes = all.rowRange(1, PoseEstimation::kModes + 1).clone();
    return t;
}

const ShapeModelTables& tables() {
    static const ShapeModelTables t = load_tables();
    return t;
}
}  // namespace

namespace shape_model {
const cv::Mat& mean() { return tables().mean; }
const cv::Mat& modes() { return tables().modes; }
}  // namespace shape_model

PoseEstimation::PoseEstimation() {
    mean_ = shape_model::mean().clone();
    modes_ = shape_model::modes().clone();
}

int PoseEstimation::convert_shapes(const cv::Mat& points, std::array<float, 7>& pose, std::array<float, 198>& shape) {
    if (points.rows != kPoints || points.cols != 2 || points.type() != CV_32F) return 1;
    std::array<float, 132> observed{};
    for (int i = 0; i < kPoints; ++i) {
        observed[i] = points.at<float>(i, 0);
        observed[kPoints + i] = points.at<float>(i, 1);
    }
    return convert_shapes(observed, pose, shape);
}

int PoseEstimation::convert_shapes(const std::array<float, 132>& observed, std::array<float, 7>& pose,
                                   std::array<float, 198>& shape) {
    if (!loaded()) return 1;
    cv::Mat obs(1, 2 * kPoints, CV_64F);
    for (int i = 0; i < 2 * kPoints; ++i) obs.at<double>(0, i) = observed[i];
    cv::Mat params;
    std::array<double, 7> p{};
    get_params(obs, params, p);
    cv::Mat fitted;
    get_shape2(params, p, fitted);
    for (int i = 0; i < 7; ++i) pose[i] = static_cast<float>(p[i]);
    for (int i = 0; i < 3 * kPoints; ++i) shape[i] = static_cast<float>(fitted.at<double>(0, i));
    return 0;
}

void PoseEstimation::get_shape3(const cv::Mat& params, cv::Mat& model_shape) const {
    model_shape = mean_ + params * modes_;
}

void PoseEstimation::get_shape2(const cv::Mat& params, const std::array<double, 7>& pose, cv::Mat& fitted) const {
    cv::Mat X;
    get_shape3(params, X);
    cv::Matx33d R;
    eul_to_rot_mat(pose, R);
    const double s = pose[0];
    fitted.create(1, 3 * kPoints, CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        const cv::Vec3d p(X.at<double>(0, i), X.at<double>(0, kPoints + i), X.at<double>(0, 2 * kPoints + i));
        fitted.at<double>(0, i) = pose[4] + s * (R(0, 0) * p[0] + R(0, 1) * p[1] + R(0, 2) * p[2]);
        fitted.at<double>(0, kPoints + i) = pose[5] + s * (R(1, 0) * p[0] + R(1, 1) * p[1] + R(1, 2) * p[2]);
        fitted.at<double>(0, 2 * kPoints + i) = pose[6] + s * (R(2, 0) * p[0] + R(2, 1) * p[1] + R(2, 2) * p[2]);
    }
}

int PoseEstimation::get_params(const cv::Mat& observed, cv::Mat& params, std::array<double, 7>& pose) const {
    params = cv::Mat::zeros(1, kModes, CV_64F);
    cv::Mat previous = cv::Mat::zeros(1, kModes, CV_64F);
    int iterations = 0;
    for (int it = 0; it < kIterations; ++it) {
        ++iterations;
        cv::Mat X;
        get_shape3(params, X);
        align_shapes(observed, X, pose);
        cv::Matx33d R;
        eul_to_rot_mat(pose, R);
        const double s = pose[0];
        cv::Mat Q(1, 3 * kPoints, CV_64F);
        for (int i = 0; i < kPoints; ++i) {
            const double mx = X.at<double>(0, i), my = X.at<double>(0, kPoints + i), mz = X.at<double>(0, 2 * kPoints + i);
            const double z = s * (R(2, 0) * mx + R(2, 1) * my + R(2, 2) * mz);
            const cv::Vec3d d(observed.at<double>(0, i) - pose[4], observed.at<double>(0, kPoints + i) - pose[5], z);
            // Q = (1/s) R^T d
            for (int k = 0; k < 3; ++k) {
                Q.at<double>(0, k * kPoints + i) = (R(0, k) * d[0] + R(1, k) * d[1] + R(2, k) * d[2]) / s;
            }
        }
        params = (Q - mean_) * modes_.t();
        if (cv::norm(params - previous) < kTolerance) break;
        previous = params.clone();
    }
    return iterations;
}

void PoseEstimation::align_shapes(const cv::Mat& observed, const cv::Mat& model_shape, std::array<double, 7>& pose) const {
    // A: 2 x 66 observed, X: 3 x 66 model; both centred.
    cv::Mat A = observed.reshape(1, 2).clone();
    cv::Mat X = model_shape.reshape(1, 3).clone();
    cv::Mat a, c;
    cv::reduce(A, a, 1, cv::REDUCE_AVG);
    cv::reduce(X, c, 1, cv::REDUCE_AVG);
    A -= cv::repeat(a, 1, A.cols);
    X -= cv::repeat(c, 1, X.cols);

    cv::Mat XXt_inv;
    cv::invert(X * X.t(), XXt_inv, cv::DECOMP_LU);
    const cv::Mat P = (A * X.t()) * XXt_inv;  // 2 x 3 affine camera

    cv::SVD svd(P * P.t());
    cv::Mat winv = cv::Mat::zeros(2, 2, CV_64F);
    for (int k = 0; k < 2; ++k) winv.at<double>(k, k) = 1.0 / std::sqrt(svd.w.at<double>(k));
    const cv::Mat R2 = svd.u * winv * svd.vt * P;  // orthonormal rows
    const double s = 0.5 * cv::sum(R2 * P.t())[0];

    cv::Matx33d R;
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k) R(r, k) = R2.at<double>(r, k);
    add_row(R);
    double rx = 0, ry = 0, rz = 0;
    rot_mat_to_eul(R, rx, ry, rz);

    const cv::Vec3d cc(c.at<double>(0), c.at<double>(1), c.at<double>(2));
    pose[0] = s;
    pose[1] = rx;
    pose[2] = ry;
    pose[3] = rz;
    pose[4] = a.at<double>(0) - s * (R(0, 0) * cc[0] + R(0, 1) * cc[1] + R(0, 2) * cc[2]);
    pose[5] = a.at<double>(1) - s * (R(1, 0) * cc[0] + R(1, 1) * cc[1] + R(1, 2) * cc[2]);
    pose[6] = -s * (R(2, 0) * cc[0] + R(2, 1) * cc[1] + R(2, 2) * cc[2]);
}

void PoseEstimation::eul_to_rot_mat(const std::array<double, 7>& pose, cv::Matx33d& R) {
    eul_to_rot_mat_core(pose[1], pose[2], pose[3], R);
}

void PoseEstimation::eul_to_rot_mat_core(double rx, double ry, double rz, cv::Matx33d& R) {
    const double sx = std::sin(rx), cx = std::cos(rx);
    const double sy = std::sin(ry), cy = std::cos(ry);
    const double sz = std::sin(rz), cz = std::cos(rz);
    R(0, 0) = cy * cz;
    R(0, 1) = -cy * sz;
    R(0, 2) = sy;
    R(1, 0) = cx * sz + sx * sy * cz;
    R(1, 1) = cx * cz - sx * sy * sz;
    R(1, 2) = -sx * cy;
    add_row(R);
}

void PoseEstimation::rot_mat_to_eul(const cv::Matx33d& R, double& rx, double& ry, double& rz) {
    const double q0 = std::sqrt(1.0 + R(0, 0) + R(1, 1) + R(2, 2)) / 2.0;
    const double d = 4.0 * q0 + 1.1920929e-7;
    const double q1 = (R(2, 1) - R(1, 2)) / d;
    const double q2 = (R(0, 2) - R(2, 0)) / d;
    const double q3 = (R(1, 0) - R(0, 1)) / d;
    rx = std::atan2(2.0 * (q0 * q1 - q2 * q3), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3);
    ry = std::asin(std::clamp(2.0 * (q0 * q2 + q1 * q3), -1.0, 1.0));
    rz = std::atan2(2.0 * (q0 * q3 - q1 * q2), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3);
}

void PoseEstimation::add_row(cv::Matx33d& R) {
    const cv::Vec3d r0(R(0, 0), R(0, 1), R(0, 2)), r1(R(1, 0), R(1, 1), R(1, 2));
    const cv::Vec3d r2 = r0.cross(r1);
    for (int k = 0; k < 3; ++k) R(2, k) = r2[k];
}

void PoseEstimation::add_row(const cv::Matx23d& rows, cv::Matx33d& R) {
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k) R(r, k) = rows(r, k);
    add_row(R);
}

}  // namespace KV
