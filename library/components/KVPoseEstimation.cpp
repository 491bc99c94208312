/*
 * Recovers pose and 3-D shape from 2-D landmarks by alternating two estimates. Each pass builds a
 * shape from the current mode weights, aligns it to the landmarks to get a pose, then carries the
 * landmarks back into the model's frame and projects them onto the modes for new weights. The
 * tables behind this are loaded once per process and copied into each estimator; if loading fails
 * they stay empty and the fit is refused.
 */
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

// Both matrices stay empty when loading fails, which is what loaded() detects through the mean.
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
    // (24 + 1) * 3 * 66 = 4950. Reading stops at the first token that is not a number, so this
    // count also catches damaged or cut-off text.
    const size_t expected = static_cast<size_t>(PoseEstimation::kModes + 1) * 3 * PoseEstimation::kPoints;
    if (values.size() != expected) {
        tvk::KV_ERROR(TAG, "SHAPE MODEL HAS %zu VALUES, EXPECTED %zu", values.size(), expected);
        return t;
    }
    // Only a view of the local vector's memory; the clones below give the tables storage that
    // outlives this function.
    cv::Mat all(PoseEstimation::kModes + 1, 3 * PoseEstimation::kPoints, CV_64F, values.data());
    t.mean = all.row(0).clone();
    t.modes = all.rowRange(1, PoseEstimation::kModes + 1).clone();
    return t;
}

const ShapeModelTables& tables() {
    // A function-local static is initialised once even when several threads arrive together. A
    // failed load is kept as well and not retried.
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
    // Regroups point rows into x then y: row 5 goes to elements 5 and 71.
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
    // The weights and pose must come first, since the returned shape is rebuilt from both.
    get_params(obs, params, p);
    cv::Mat fitted;
    get_shape2(params, p, fitted);
    for (int i = 0; i < 7; ++i) pose[i] = static_cast<float>(p[i]);
    for (int i = 0; i < 3 * kPoints; ++i) shape[i] = static_cast<float>(fitted.at<double>(0, i));
    return 0;
}

// The fit runs on the trackers' worker threads: it sticks to plain loops and fixed-size matrices
// (no matrix expressions, whose shared operator objects the library creates lazily).

void PoseEstimation::get_shape3(const cv::Mat& params, cv::Mat& model_shape) const {
    // Keeps the existing buffer when size and type already match, so the fitting loop does not
    // allocate on each pass.
    model_shape.create(1, 3 * kPoints, CV_64F);
    const double* m = mean_.ptr<double>(0);
    const double* p = params.ptr<double>(0);
    double* out = model_shape.ptr<double>(0);
    for (int j = 0; j < 3 * kPoints; ++j) out[j] = m[j];
    for (int k = 0; k < kModes; ++k) {
        const double* mode = modes_.ptr<double>(k);
        for (int j = 0; j < 3 * kPoints; ++j) out[j] += p[k] * mode[j];
    }
}

void PoseEstimation::get_shape2(const cv::Mat& params, const std::array<double, 7>& pose, cv::Mat& fitted) const {
    cv::Mat X;
    get_shape3(params, X);
    cv::Matx33d R;
    eul_to_rot_mat(pose, R);
    const double s = pose[0];
    const double* x = X.ptr<double>(0);
    fitted.create(1, 3 * kPoints, CV_64F);
    double* out = fitted.ptr<double>(0);
    for (int i = 0; i < kPoints; ++i) {
        // Gathers one point from the three coordinate blocks, because the rotation mixes x, y and
        // z.
        const cv::Vec3d p(x[i], x[kPoints + i], x[2 * kPoints + i]);
        out[i] = pose[4] + s * (R(0, 0) * p[0] + R(0, 1) * p[1] + R(0, 2) * p[2]);
        out[kPoints + i] = pose[5] + s * (R(1, 0) * p[0] + R(1, 1) * p[1] + R(1, 2) * p[2]);
        out[2 * kPoints + i] = pose[6] + s * (R(2, 0) * p[0] + R(2, 1) * p[1] + R(2, 2) * p[2]);
    }
}

int PoseEstimation::get_params(const cv::Mat& observed, cv::Mat& params, std::array<double, 7>& pose) const {
    // Zero weights make the first pass align the plain mean shape; anything the caller had in
    // params is replaced.
    params = cv::Mat(1, kModes, CV_64F, cv::Scalar(0.0));
    std::array<double, kModes> previous{};
    const double* obs = observed.ptr<double>(0);
    const double* mean = mean_.ptr<double>(0);
    std::array<double, 3 * kPoints> q{};
    int iterations = 0;
    cv::Mat X;  // the model's shape of each step, in one buffer
    for (int it = 0; it < kIterations; ++it) {
        ++iterations;
        get_shape3(params, X);
        align_shapes(observed, X, pose);
        cv::Matx33d R;
        eul_to_rot_mat(pose, R);
        const double s = pose[0];
        const double* x = X.ptr<double>(0);
        for (int i = 0; i < kPoints; ++i) {
            const double mx = x[i], my = x[kPoints + i], mz = x[2 * kPoints + i];
            // The landmarks have no depth, so the model's own rotated and scaled depth stands in.
            // The translation tz is left out because d is measured with translation removed.
            const double z = s * (R(2, 0) * mx + R(2, 1) * my + R(2, 2) * mz);
            const cv::Vec3d d(obs[i] - pose[4], obs[kPoints + i] - pose[5], z);
            // Undoes the camera: R is indexed by column, which applies its transpose, the inverse
            // of a rotation, and dividing by s removes the scale.
            for (int k = 0; k < 3; ++k) q[k * kPoints + i] = (R(0, k) * d[0] + R(1, k) * d[1] + R(2, k) * d[2]) / s;
        }
        double* p = params.ptr<double>(0);
        double change = 0.0;
        for (int k = 0; k < kModes; ++k) {
            const double* mode = modes_.ptr<double>(k);
            double v = 0.0;
            // A plain dot product serves as the mode's weight, with no system to solve; it is the
            // least-squares answer only when the modes are orthonormal.
            for (int j = 0; j < 3 * kPoints; ++j) v += (q[j] - mean[j]) * mode[j];
            p[k] = v;
            change += (v - previous[k]) * (v - previous[k]);
        }
        // Stops when the Euclidean length of the weight change falls below the tolerance. The pose
        // was aligned to the shape from before this update, so at this exit the two differ only by
        // that small change.
        if (std::sqrt(change) < kTolerance) break;
        for (int k = 0; k < kModes; ++k) previous[k] = p[k];
    }
    return iterations;
}

// Finds the pose in closed form: centre both point sets, solve for a linear camera by least
// squares, turn it into a rotation and a scale, then derive the translation from the centroids.
void PoseEstimation::align_shapes(const cv::Mat& observed, const cv::Mat& model_shape,
                                  std::array<double, 7>& pose) const {
    const double* obs = observed.ptr<double>(0);
    const double* x = model_shape.ptr<double>(0);
    // Centroids of the observed points (a) and of the model (c).
    cv::Vec2d a(0, 0);
    cv::Vec3d c(0, 0, 0);
    for (int i = 0; i < kPoints; ++i) {
        a += cv::Vec2d(obs[i], obs[kPoints + i]);
        c += cv::Vec3d(x[i], x[kPoints + i], x[2 * kPoints + i]);
    }
    a *= 1.0 / kPoints;
    c *= 1.0 / kPoints;
    // P = (A_c X_c^T) (X_c X_c^T)^-1, a 2 x 3 affine camera.
    cv::Matx23d AXt = cv::Matx23d::zeros();
    // The model's 3 x 3 scatter matrix. It is inverted below, so the shape must have extent in
    // three dimensions; points in one plane would make it singular.
    cv::Matx33d XXt = cv::Matx33d::zeros();
    for (int i = 0; i < kPoints; ++i) {
        const cv::Vec2d ai(obs[i] - a[0], obs[kPoints + i] - a[1]);
        const cv::Vec3d xi(x[i] - c[0], x[kPoints + i] - c[1], x[2 * kPoints + i] - c[2]);
        for (int r = 0; r < 3; ++r) {
            AXt(0, r) += ai[0] * xi[r];
            AXt(1, r) += ai[1] * xi[r];
            for (int k = 0; k < 3; ++k) XXt(r, k) += xi[r] * xi[k];
        }
    }
    const cv::Matx23d P = AXt * XXt.inv(cv::DECOMP_LU);
    // Orthonormalise: R2 = U diag(1 / sqrt(w)) V^T P, with P P^T = U diag(w) V^T.
    const cv::Matx22d PPt = P * P.t();
    cv::Matx21d w;
    cv::Matx22d u, vt;
    cv::SVD::compute(PPt, w, u, vt);
    // Scaling by the inverse square roots makes the two rows perpendicular and of unit length. If
    // P is twice the first two identity rows, w is (4, 4), the factors are 0.5 and R2 is those
    // identity rows. Both values of w must be positive, so the landmarks may not lie on one line.
    const cv::Matx22d winv(1.0 / std::sqrt(w(0)), 0.0, 0.0, 1.0 / std::sqrt(w(1)));
    const cv::Matx23d R2 = u * winv * vt * P;
    const cv::Matx22d RPt = R2 * P.t();
    const double s = 0.5 * (RPt(0, 0) + RPt(0, 1) + RPt(1, 0) + RPt(1, 1));

    cv::Matx33d R;
    add_row(R2, R);
    double rx = 0, ry = 0, rz = 0;
    rot_mat_to_eul(R, rx, ry, rz);
    pose[0] = s;
    pose[1] = rx;
    pose[2] = ry;
    pose[3] = rz;
    // Chosen so that the model's centroid lands on the landmarks' centroid after rotation and
    // scaling. With no observed depth, tz places that centroid at z = 0.
    pose[4] = a[0] - s * (R(0, 0) * c[0] + R(0, 1) * c[1] + R(0, 2) * c[2]);
    pose[5] = a[1] - s * (R(1, 0) * c[0] + R(1, 1) * c[1] + R(1, 2) * c[2]);
    pose[6] = -s * (R(2, 0) * c[0] + R(2, 1) * c[1] + R(2, 2) * c[2]);
}

void PoseEstimation::eul_to_rot_mat(const std::array<double, 7>& pose, cv::Matx33d& R) {
    eul_to_rot_mat_core(pose[1], pose[2], pose[3], R);
}

// Writes two rows of Rx Ry Rz and leaves the third to the cross product. For rz = 90 degrees alone
// the rows are (0, -1, 0), (1, 0, 0) and (0, 0, 1).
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

// Goes through a quaternion. For a 90 degree turn about z the trace is 1, q0 and q3 are both about
// 0.707, and rz comes out as atan2(1, 0), again 90 degrees.
void PoseEstimation::rot_mat_to_eul(const cv::Matx33d& R, double& rx, double& ry, double& rz) {
    const double q0 = std::sqrt(1.0 + R(0, 0) + R(1, 1) + R(2, 2)) / 2.0;
    // The small addend keeps the divisor above zero when the trace is -1 and q0 vanishes.
    const double d = 4.0 * q0 + 1.1920929e-7;
    const double q1 = (R(2, 1) - R(1, 2)) / d;
    const double q2 = (R(0, 2) - R(2, 0)) / d;
    const double q3 = (R(1, 0) - R(0, 1)) / d;
    rx = std::atan2(2.0 * (q0 * q1 - q2 * q3), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3);
    // Rounding can push the sine slightly past 1, where asin would return NaN. The result lies
    // between -90 and 90 degrees, in radians.
    ry = std::asin(std::clamp(2.0 * (q0 * q2 + q1 * q3), -1.0, 1.0));
    rz = std::atan2(2.0 * (q0 * q3 - q1 * q2), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3);
}

// The cross product of two orthonormal rows completes a right-handed rotation, never a reflection.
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
