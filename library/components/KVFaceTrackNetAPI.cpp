/*
 * Turns the public calls, which pass raw pixel buffers and coordinate vectors, into cv::Mat calls
 * on one tracker object. Most methods forward their arguments unchanged, so state set between
 * frames lives in the tracker and not here. Images first pass through wrap, which checks them and
 * puts a matrix header over the caller's bytes. The two numeric entry points at the end,
 * procrustes_test and estimate_head_pose, bypass the tracker: each packs the landmarks with
 * to_points and runs a pose estimator of its own, so they need no earlier init() and leave
 * tracking untouched.
 */
#include "components/KVFaceTrackNetAPI.h"

#include <opencv2/core.hpp>

#include "components/KVFaceTrackNet.h"
#include "components/PoseEstimationV3.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {
// Returns false, with out untouched, for a null buffer, a zero side or a channel count outside 1
// to 4.
bool wrap(std::uint16_t width, std::uint16_t height, std::uint16_t channels, const std::uint8_t* data, cv::Mat& out) {
    if (data == nullptr || width == 0 || height == 0 || channels < 1 || channels > 4) return false;
    // No step is given, so OpenCV takes the rows as packed: 640 pixels of 3 channels means 1920
    // bytes from one row to the next, and padded rows would be read skewed. The matrix doesn't own
    // these bytes, and copies of its header don't keep them alive. The const_cast is needed
    // because the constructor takes a non-const pointer.
    out = cv::Mat(height, width, CV_8UC(channels), const_cast<std::uint8_t*>(data));
    return true;
}

// Packs the landmarks as one row each, x in column 0 and y in column 1. The sizes are checked
// before create, so a refused call leaves points as it was.
bool to_points(const std::vector<float>& x, const std::vector<float>& y, cv::Mat& points) {
    if (x.size() != 68 || y.size() != 68) return false;
    points.create(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i) {
        points.at<float>(i, 0) = x[i];
        points.at<float>(i, 1) = y[i];
    }
    return true;
}
}  // namespace

KVFaceTrackNetAPI::KVFaceTrackNetAPI(const KVFaceTrackType& kind, const bool&, const bool&)
    : tracker_(std::make_unique<KVFaceTrackNetMobileNetNIR>()), kind_(kind) {}

// Defined here, where KVFaceTrackNet is a complete type; the header only declares it, and
// unique_ptr can't delete an incomplete type.
KVFaceTrackNetAPI::~KVFaceTrackNetAPI() = default;

int KVFaceTrackNetAPI::init() { return tracker_->init(); }
void KVFaceTrackNetAPI::reset() { tracker_->reset(); }
int KVFaceTrackNetAPI::set_points(const std::vector<float>& x, const std::vector<float>& y) {
    return tracker_->set_points(x, y);
}
void KVFaceTrackNetAPI::set_track_bounding_box(const bool& on) { tracker_->set_track_bounding_box(on); }
void KVFaceTrackNetAPI::set_min_face_diagonal(const std::uint16_t& pixels) { tracker_->set_min_face_diagonal(pixels); }
void KVFaceTrackNetAPI::set_bbox_enlarge_perc(const std::uint16_t& percent) {
    tracker_->set_bbox_enlarge_perc(percent);
}
void KVFaceTrackNetAPI::set_sigma_multiplier(const float& multiplier) { tracker_->set_sigma_multiplier(multiplier); }
void KVFaceTrackNetAPI::set_thresh_num_pts_with_high_uncert(const std::uint16_t& count) {
    tracker_->set_thresh_num_pts_with_high_uncert(count);
}
void KVFaceTrackNetAPI::set_nthreads(const std::uint16_t& n) { tracker_->set_nthreads(n); }
void KVFaceTrackNetAPI::set_level_roll(const float& degrees) { tracker_->set_level_roll(degrees); }
void KVFaceTrackNetAPI::set_face_coordinates(const std::int16_t& x, const std::int16_t& y, const std::int16_t& width,
                                             const std::int16_t& height) {
    tracker_->set_face_coordinates(x, y, width, height);
}

void KVFaceTrackNetAPI::set_image(const std::uint16_t& width, const std::uint16_t& height,
                                  const std::uint16_t& channels, const std::uint8_t* data) {
    cv::Mat frame;
    // A refused image never reaches the tracker, so this call hands over no new frame; the caller
    // learns of it only from the log.
    if (!wrap(width, height, channels, data, frame)) {
        KV_ERROR(tag_.c_str(), "INVALID IMAGE (%u x %u, %u CHANNELS)", width, height, channels);
        return;
    }
    tracker_->set_image(frame);
}

void KVFaceTrackNetAPI::get_predictions(KVFacePoints& points, KVFaceOrientation& orientation,
                                        KVFacePosition& position) {
    tracker_->get_predictions(points, orientation, position);
}

void KVFaceTrackNetAPI::overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                                std::uint8_t* data) {
    cv::Mat canvas;
    // The canvas shares the caller's memory, so drawing done in place on it shows up in data
    // without a copy back. A refused buffer is skipped without a log entry.
    if (!wrap(width, height, channels, data, canvas)) return;
    tracker_->overlay(canvas);
}

void KVFaceTrackNetAPI::overlay() { tracker_->overlay(); }
int KVFaceTrackNetAPI::get_num_landmarks() { return tracker_->get_num_landmarks(); }
void KVFaceTrackNetAPI::print_model_info() { tracker_->print_model_info(); }

int KVFaceTrackNetAPI::point_localisation_test(const std::uint16_t& width, const std::uint16_t& height,
                                               const std::uint16_t& channels, const std::uint8_t* data,
                                               const std::string& points_path, const std::string& scores_path) {
    cv::Mat face;
    // 1 is returned here for a refused image; otherwise the tracker's own result is passed on.
    if (!wrap(width, height, channels, data, face)) return 1;
    return tracker_->point_localisation_test(face, points_path, scores_path);
}

int KVFaceTrackNetAPI::procrustes_test(const std::vector<float>& x, const std::vector<float>& y,
                                       std::vector<float>& translation, std::vector<float>& rotation, float& scale,
                                       const std::string&) {
    cv::Mat points;
    if (!to_points(x, y, points)) {
        KV_ERROR(tag_.c_str(), "PROCRUSTES TEST NEEDS 68 X AND 68 Y VALUES");
        return 1;
    }
    // The reference shape is fetched from this estimator below, so init() has to succeed first;
    // its error code goes back to the caller as it is.
    PoseEstimationV3 estimator;
    const int rc = estimator.init();
    if (rc != 0) {
        KV_ERROR(tag_.c_str(), "Failed to initialize pose estimation for procrustes test");
        return rc;
    }
    cv::Mat R, t;
    estimator.procrustes(points, estimator.get_reference_procrustes(), R, t, scale);
    // The 2 x 2 matrix is appended column by column: rows (a, b) and (c, d) come out as a, c, b,
    // d. Values are added behind whatever the vectors already hold, so a caller reusing them must
    // clear them first. scale, by contrast, is passed straight to procrustes.
    rotation.push_back(static_cast<float>(R.at<double>(0, 0)));
    rotation.push_back(static_cast<float>(R.at<double>(1, 0)));
    rotation.push_back(static_cast<float>(R.at<double>(0, 1)));
    rotation.push_back(static_cast<float>(R.at<double>(1, 1)));
    translation.push_back(static_cast<float>(t.at<double>(0, 0)));
    translation.push_back(static_cast<float>(t.at<double>(0, 1)));
    return 0;
}

// The two integers and the unnamed vector are ignored; only the landmarks affect the result.
int KVFaceTrackNetAPI::estimate_head_pose(const std::vector<float>& x, const std::vector<float>& y, const int&,
                                          const int&, const std::vector<float>&, std::vector<float>& angles) {
    cv::Mat points;
    if (!to_points(x, y, points)) {
        KV_ERROR(tag_.c_str(), "HEAD POSE NEEDS 68 X AND 68 Y VALUES");
        return 1;
    }
    PoseEstimationV3 estimator;
    int rc = estimator.init();
    if (rc != 0) {
        KV_ERROR(tag_.c_str(), "Failed to initialize pose estimation for head pose estimation");
        return rc;
    }
    cv::Mat result;
    rc = estimator.estimate_head_pose(points, result);
    if (rc != 0) return rc;
    // Reached only after both estimator steps returned 0, so a failed call adds nothing to angles.
    // The three floats are appended in the estimator's order, after any values already there.
    for (int i = 0; i < 3; ++i) angles.push_back(result.at<float>(i));
    return 0;
}

}  // namespace tvk
