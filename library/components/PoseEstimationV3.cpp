/*
 * Estimates head pitch, yaw and roll from 68 landmarks by two separate routes. Pitch and yaw come
 * from a network fed with nose-centred, eye-scaled coordinates; roll comes from a Procrustes fit
 * of a reference face onto the same points. The constructor loads the reference, and init must
 * then accept both network and reference before estimate_head_pose will work.
 */
#include "components/PoseEstimationV3.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "components/KVModelText.h"
#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {
// The reference face: 68 lines "x y", decrypted and parsed once per process.
cv::Mat load_reference(const std::string& tag) {
    std::string text;
    if (!decrypt_text_resource(models::head_pose_reference_model(), text)) {
        KV_ERROR(tag.c_str(), "UNABLE TO DECRYPT MODEL BUFFER");
        return {};
    }
    std::istringstream in(text);
    std::vector<float> values;
    float v = 0.0f;
    while (in >> v) values.push_back(v);
    // 136 is 68 pairs. Parsing stops at the first token that is not a number, so damaged text
    // shows up here as a wrong count.
    if (values.size() != 136) {
        KV_ERROR(tag.c_str(), "REFERENCE FACE HAS %zu VALUES, EXPECTED 136", values.size());
        return {};
    }
    // The Mat header points into the local vector, so the clone is needed to outlive it.
    return cv::Mat(68, 2, CV_32F, values.data()).clone();
}

const cv::Mat& reference_table(const std::string& tag) {
    // Initialised once, even with concurrent first callers. A failed load is kept as well: the
    // table stays empty for the process and init keeps returning 1.
    static const cv::Mat reference = load_reference(tag);
    return reference;
}
}  // namespace

PoseEstimationV3::PoseEstimationV3() : net_(std::make_unique<KVONNXAPI>(KV_ONNX, KV_ONNX_PROVIDER_CPU)) {
    reference_ = reference_table(tag_).clone();
}

PoseEstimationV3::~PoseEstimationV3() = default;

int PoseEstimationV3::init() {
    bound_ = false;
    if (nthreads_ != 0) net_->set_nthreads(nthreads_);
    const int rc = net_->init(models::head_pose_model());
    if (rc != 0) return rc;
    std::vector<unsigned> in_shape, out_shape;
    size_t out_size = 0;
    if (net_->get_input_tensor_shape(0, in_shape) != 0 || in_shape.size() < 2 || in_shape[1] != 136) {
        KV_ERROR(tag_.c_str(), "Invalid input shape");
        return 1;
    }
    if (net_->get_output_tensor_shape(0, out_shape) != 0 || out_shape.size() != 2 ||
        net_->get_output_tensor_size(0, out_size) != 0 || out_size < 2) {
        KV_ERROR(tag_.c_str(), "Invalid output shape size");
        return 1;
    }
    if (reference_.empty()) return 1;
    bound_ = true;
    return 0;
}

int PoseEstimationV3::estimate_head_pose(const cv::Mat& points, cv::Mat& angles) {
    if (points.rows != 68 || points.cols != 2 || points.type() != CV_32F) {
        KV_ERROR(tag_.c_str(), "HEAD POSE NEEDS 68 POINTS OF X AND Y");
        return 1;
    }
    if (!bound_) {
        KV_ERROR(tag_.c_str(), "HEAD POSE NETWORK NOT INITIALISED");
        return 1;
    }
    const cv::Point2f tip(points.at<float>(30, 0), points.at<float>(30, 1));
    const double dx = static_cast<double>(points.at<float>(36, 0)) - points.at<float>(45, 0);
    const double dy = static_cast<double>(points.at<float>(36, 1)) - points.at<float>(45, 1);
    // The small added term keeps the divisor above zero when both eye corners coincide.
    const float scale = static_cast<float>(std::sqrt(dx * dx + dy * dy) + 1.1920928955078125e-7);
    for (int i = 0; i < 68; ++i) {
        // All x values come first, then all y values: the nose tip, point 30, lands in slots 30
        // and 98, both 0.
        input_[i] = (points.at<float>(i, 0) - tip.x) / scale;
        input_[68 + i] = (points.at<float>(i, 1) - tip.y) / scale;
    }

    std::vector<unsigned> shape;
    if (net_->get_input_tensor_shape(0, shape) != 0 || shape.size() < 2 || shape[1] != 136) {
        KV_ERROR(tag_.c_str(), "Invalid input shape");
        return 1;
    }
    shape.clear();
    if (net_->get_output_tensor_shape(0, shape) != 0 || shape.size() != 2) {
        KV_ERROR(tag_.c_str(), "Invalid output shape size");
        return 1;
    }
    // The first non-zero code skips the remaining steps, and angles stays untouched on failure.
    int rc = net_->set_input_tensor(0, input_);
    if (rc == 0) rc = net_->run();
    float* out = nullptr;
    if (rc == 0) rc = net_->get_output_tensor(0, out);
    if (rc != 0) return rc;
    const float pitch = out[0];
    const float yaw = out[1];

    cv::Mat R, t;
    float s = 0.0f;
    procrustes(points, reference_, R, t, s);
    const float roll = static_cast<float>(roll_degrees(R));

    angles.create(3, 1, CV_32F);
    angles.at<float>(0) = pitch;
    angles.at<float>(1) = yaw;
    angles.at<float>(2) = roll;
    return 0;
}

// Rounds to two decimals, halves away from zero: 12.345678 becomes 12.35 and -0.125 becomes -0.13.
double PoseEstimationV3::round_centi(double degrees) { return std::round(degrees * 100.0) / 100.0; }

double PoseEstimationV3::roll_degrees(const cv::Mat& R) {
    // R must hold doubles, as procrustes delivers. It acts on row vectors, so points turned 10
    // degrees from +x towards +y against the reference give -10.
    return round_centi(std::atan2(R.at<double>(1, 0), R.at<double>(0, 0)) * 57.29577951308232);
}

// Finds R, t and scale so that scale * Y * R + t comes closest to X in the least-squares sense,
// with points as rows. Rows beyond the shorter input are ignored.
void PoseEstimationV3::procrustes(const cv::Mat& X, const cv::Mat& Y, cv::Mat& R, cv::Mat& t, float& scale) {
    // Plain loops and fixed-size matrices: this runs on the trackers' worker threads.
    const int n = std::min(X.rows, Y.rows);
    auto at = [](const cv::Mat& m, int i, int k) {
        return m.depth() == CV_64F ? m.at<double>(i, k) : static_cast<double>(m.at<float>(i, k));
    };
    cv::Vec2d mu_x(0, 0), mu_y(0, 0);
    for (int i = 0; i < n; ++i) {
        mu_x += cv::Vec2d(at(X, i, 0), at(X, i, 1));
        mu_y += cv::Vec2d(at(Y, i, 0), at(Y, i, 1));
    }
    if (n > 0) {
        mu_x *= 1.0 / n;
        mu_y *= 1.0 / n;
    }
    double norm_x = 0.0, norm_y = 0.0;
    cv::Matx22d M = cv::Matx22d::zeros();  // X_c^T Y_c
    for (int i = 0; i < n; ++i) {
        const cv::Vec2d xc(at(X, i, 0) - mu_x[0], at(X, i, 1) - mu_x[1]);
        const cv::Vec2d yc(at(Y, i, 0) - mu_y[0], at(Y, i, 1) - mu_y[1]);
        norm_x += xc.dot(xc);
        norm_y += yc.dot(yc);
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 2; ++k) M(r, k) += xc[r] * yc[k];
    }
    norm_x = std::sqrt(norm_x);
    norm_y = std::sqrt(norm_y);
    // Reached when there are no points or all points of one set coincide; the identity result
    // makes the roll 0.
    if (norm_x == 0.0 || norm_y == 0.0) {
        KV_WARN(tag_.c_str(), "UNABLE TO CALCULATE HEAD ROLL - ONE OR MORE NORMS IS ZERO");
        scale = 1.0f;
        R = cv::Mat(cv::Matx22d::eye());
        t = cv::Mat(cv::Matx12d(0.0, 0.0));
        return;
    }
    M *= 1.0 / (norm_x * norm_y);
    cv::Matx21d w;
    cv::Matx22d u, vt;
    cv::SVD::compute(M, w, u, vt);
    const cv::Matx22d rot = vt.t() * u.t();
    // With X a doubled, unturned copy of Y, the norm ratio is 2 and the singular values sum to 1,
    // so s is 2.
    const double s = norm_x / norm_y * (w(0) + w(1));
    scale = static_cast<float>(s);
    const cv::Matx12d my(mu_y[0], mu_y[1]);
    const cv::Matx12d shifted = my * rot;
    R = cv::Mat(rot);
    // Maps the scaled, turned centre of Y onto the centre of X.
    t = cv::Mat(cv::Matx12d(mu_x[0] - s * shifted(0), mu_x[1] - s * shifted(1)));
}

}  // namespace tvk
