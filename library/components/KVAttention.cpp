/*
 * Decides whether a person looks ahead and which configured area, and which of its nine regions,
 * the gaze falls on. The areas and the reference head come from init(), and the setters store
 * landmarks, gaze angles and the camera transform. run() compares the gaze angles with the
 * look-ahead angles, solves the head pose from the landmarks, places the eye in the world and
 * intersects the gaze ray with the regions. The results stay in members that get_predictions() and
 * the drawing methods read. Only the camera transform is guarded by a mutex; the other members are
 * read and written without one.
 */
#include "components/KVAttention.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "components/KVModelText.h"
#include "components/KVStorageText.h"
#include "kv_models.h"
#include "runtime/KVFileRead.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr double kRadians = 0.017453292519943295;

// The metric reference head (metres) and the landmark each point is matched to.
struct ReferencePoint {
    double x, y, z;
    int landmark;
};
// Row order matters twice: solve_pose() pairs row i of the reference with the landmark in row i
// here, and look_at_areas() picks eye corners by row index (6 and 1, or 7 and 2). The origin is
// the point matched to landmark 30, with y up and z negative towards the back of the head.
constexpr ReferencePoint kReferenceHead[KVAttention::kReferencePoints] = {
    {0, 0, 0, 30},
    {-0.052, 0.0363076923, -0.0430769231, 36},
    {0.052, 0.0363076923, -0.0430769231, 45},
    {0, 0.0375384615, -0.0205533354, 27},
    {0, 0.0230769231, -0.0119200246, 28},
    {0, 0.0089230769, -0.0015235268, 29},
    {-0.0230769231, 0.0347692308, -0.0356923077, 39},
    {0.0230769231, 0.0347692308, -0.0356923077, 42},
    {-0.0147692308, -0.0089230769, -0.0200774631, 31},
    {-0.0089230769, -0.0116923077, -0.0166710862, 32},
    {0, -0.0116923077, -0.015245352, 33},
    {0.0058461538, -0.0116923077, -0.0183514969, 34},
    {0.0116923077, -0.0089230769, -0.0227906154, 35},
};

// The camera's own frame (x right, y down, z forward) in the world (X forward, Z up).
const cv::Matx33d kCameraToWorld(0, 0, 1, 1, 0, 0, 0, -1, 0);

// Region numbers by grid row and column: 0 in the centre, 1-8 around it clockwise.
constexpr int kRegionNumbers[3][3] = {{1, 2, 3}, {8, 0, 4}, {7, 6, 5}};

// Reads one matrix node of a calibration document through OpenCV, but only when it declares a
// matrix OpenCV can read safely: a map whose "rows" and "cols" (or n-dimensional "sizes") are
// numbers, and whose "dt" is a text. OpenCV takes a size that is not a number (a damaged "rows: +")
// as a garbage value, and allocates whatever size is declared; so a node declaring more than 16
// rows, columns or elements per dimension is not read either, and `oversized` says so. A node that
// is not read stays empty (a missing matrix).
void read_matrix_node(const cv::FileNode& node, cv::Mat& out, bool& oversized) {
    constexpr double kLargest = 16;
    oversized = false;
    // Without a text in "dt" or without a map the node stays empty, which the caller reports as
    // missing.
    if (!node.isMap() || !node["dt"].isString()) return;
    bool numbers = true;
    const auto check = [&](const cv::FileNode& value) {
        if (!value.isInt() && !value.isReal()) {
            numbers = false;
            return;
        }
        const double v = value.real();
        // Written as a negated range test so that NaN counts as oversized too, as does a negative
        // size. A declared 3 x 3 passes, while "rows: 40" sets the flag and nothing is allocated.
        if (!(v >= 0 && v <= kLargest)) oversized = true;
    };
    const cv::FileNode sizes = node["sizes"];
    if (!sizes.empty()) {
        if (!sizes.isSeq() || sizes.size() == 0 || sizes.size() > 4) return;
        for (size_t i = 0; i < sizes.size(); ++i) check(sizes[static_cast<int>(i)]);
    } else {
        // An absent "rows" or "cols" is neither an integer nor a real, so it clears `numbers` and
        // the node is not read.
        check(node["rows"]);
        check(node["cols"]);
    }
    if (numbers && !oversized) node >> out;
}

cv::Point3d corner(const ObjectPosition& area, size_t i) {
    return {area.corners[i][0], area.corners[i][1], area.corners[i][2]};
}

std::string fixed6(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", v);
    return text;
}

// Text drawn twice, black and thick, then in the given colour.
void outlined_text(cv::Mat& canvas, const std::string& text, cv::Point at, const cv::Scalar& colour) {
    cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 0, 0), 4, cv::LINE_AA);
    cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.7, colour, 2, cv::LINE_AA);
}

}  // namespace

// These defaults hold until load_camera_calibration() replaces them. The matrix is row by row,
// with focal lengths on the diagonal and the principal point in the last column, in pixels; the
// five coefficients are in OpenCV's order k1, k2, p1, p2, k3.
KVAttention::KVAttention()
    : camera_matrix_(1232.7457460471971, 0, 962.2751067176454, 0, 1231.8425369619752, 536.7612822836967, 0, 0, 1),
      distortion_(-0.40456909799141194, 0.22552531621382738, 0.0012054756938689106, -0.0002001815070998348,
                  -0.07881492787729401),
      world_from_camera_(kCameraToWorld) {}

// ---------------------------------------------------------------- configuration

void KVAttention::build_reference_head() {
    // Cleared first, so that a second init() does not double the rows; solve_pose() refuses any
    // count other than kReferencePoints.
    reference_.clear();
    for (const auto& p : kReferenceHead) reference_.append({p.x, p.y, p.z});
}

int KVAttention::init() {
    std::string text;
    if (!decrypt_text_resource(models::areas_of_interest_model(), text)) {
        KV_ERROR(tag_, "POSITIONS CONFIGURATION DECRYPTION FAILED");
        return 1;
    }
    std::istringstream in(text);
    const size_t before = areas_.size();
    // right_hand_drive_ is read at parse time, so set_right_hand_drive() has to come before the
    // areas are loaded. A later change does not touch areas already held.
    const size_t bad = attention_config::parse_areas(in, right_hand_drive_, areas_);
    cleanseMemory(text.data(), text.size());
    if (bad != 0) KV_ERROR(tag_, "POSITIONS CONFIGURATION LINE %zu IS NOT AN AREA", bad);
    // Success needs the list to have grown, so a resource without a single area fails even if
    // areas were held before.
    if (bad != 0 || areas_.size() == before) {
        KV_ERROR(tag_, "POSITIONS CONFIGURATION PARSING FAILED");
        return 1;
    }
    build_reference_head();
    return 0;
}

// Folds both failure codes of load_object_mappings() into 1. The reference head is built only once
// the areas are in place.
int KVAttention::init(const std::string& path) {
    if (load_object_mappings(path) != 0) return 1;
    build_reference_head();
    return 0;
}

int KVAttention::load_object_mappings(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error || path.empty()) return 1;
    // Only a regular file of a sensible size is read: a FIFO or a device (/dev/zero) is refused
    // before anything is read.
    std::string text, why;
    if (!read_regular_file(absolute.string(), kConfigFileLimit, text, why)) {
        KV_ERROR(tag_, "AREAS OF INTEREST FILE NOT READ: %s (%s)", absolute.c_str(), why.c_str());
        return 1;
    }
    // Read into a list of its own: the areas loaded before stay unless this file gives areas.
    std::istringstream in(text);
    std::vector<ObjectPosition> areas;
    std::string bad_line;
    const size_t bad = attention_config::parse_areas(in, right_hand_drive_, areas, &bad_line);
    if (bad != 0) {
        // Keeps the log entry short: a line of 500 characters is reported as its first 120 and
        // three dots.
        if (bad_line.size() > 120) bad_line = bad_line.substr(0, 120) + "...";
        KV_ERROR(tag_, "AREAS OF INTEREST FILE %s LINE %zu IS NOT AN AREA (A NAME AND TWELVE NUMBERS): %s",
                 absolute.c_str(), bad, bad_line.c_str());
        return 2;
    }
    if (areas.empty()) {
        KV_ERROR(tag_, "AREAS OF INTEREST FILE HOLDS NO AREA: %s", absolute.c_str());
        return 1;
    }
    areas_ = std::move(areas);
    return 0;
}

// Returns 0 on success, 1 when the file cannot be read or parsed, 2 when a matrix is missing, 3
// for a wrong camera matrix and 4 for wrong distortion coefficients. The members are assigned only
// after the last check, so the previous calibration survives each failure.
int KVAttention::load_camera_calibration(const std::string& path) {
    // Read into locals first: a file that fails a check changes nothing.
    cv::Mat matrix, coefficients;
    bool matrix_oversized = false, coefficients_oversized = false;
    std::string text, why;
    if (!read_regular_file(path, kConfigFileLimit, text, why)) {
        KV_ERROR(tag_, "CAMERA CALIBRATION FILE NOT FOUND: %s", path.c_str());
        KV_ERROR(tag_, "%s", why.c_str());
        return 1;
    }
    if (!storage_text_well_formed(text, why)) {
        KV_ERROR(tag_, "CAMERA CALIBRATION FILE NOT FOUND: %s", path.c_str());
        KV_ERROR(tag_, "%s", why.c_str());
        return 1;
    }
    try {
        // The storage reads the text already in memory (its format follows the content: "%YAML",
        // "<?xml" or "{"), so nothing but the checked regular file is ever read.
        cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!storage.isOpened()) {
            KV_ERROR(tag_, "CAMERA CALIBRATION FILE NOT FOUND: %s", path.c_str());
            return 1;
        }
        try {
            read_matrix_node(storage["camera_matrix"], matrix, matrix_oversized);
            read_matrix_node(storage["distortion_coefficients"], coefficients, coefficients_oversized);
        } catch (const cv::Exception&) {
            // A node that holds no matrix reads as missing.
            matrix.release();
            coefficients.release();
        }
    } catch (const std::exception& e) {
        // OpenCV's parsers throw cv::Exception, and on some malformed documents standard
        // exceptions (std::length_error, std::bad_alloc) too: the file cannot be read.
        KV_ERROR(tag_, "CAMERA CALIBRATION FILE NOT FOUND: %s", path.c_str());
        KV_ERROR(tag_, "%s", e.what());
        return 1;
    }
    // An oversized node is empty as well, but it is present in the file; the flag sends it on to
    // the size errors 3 and 4 instead of "not found".
    if ((matrix.empty() && !matrix_oversized) || (coefficients.empty() && !coefficients_oversized)) {
        KV_ERROR(tag_, "CAMERA CALIBRATION DATA NOT FOUND IN FILE: %s", path.c_str());
        return 2;
    }
    if (matrix_oversized || matrix.rows != 3 || matrix.cols != 3 || matrix.channels() != 1) {
        KV_ERROR(tag_, "CAMERA MATRIX SIZE INVALID IN FILE: %s", path.c_str());
        return 3;
    }
    // Only the total counts, so five coefficients may be stored as a row or as a column.
    if (coefficients_oversized || coefficients.total() != 5 || coefficients.channels() != 1) {
        KV_ERROR(tag_, "DISTORTION COEFFICIENTS SIZE INVALID IN FILE: %s", path.c_str());
        return 4;
    }
    cv::Mat m64, d64;
    matrix.convertTo(m64, CV_64F);
    // Flattens either layout to one row of doubles, which fits the 1 x 5 member.
    coefficients.reshape(1, 1).convertTo(d64, CV_64F);
    camera_matrix_ = cv::Matx33d(m64);
    distortion_ = cv::Matx<double, 1, 5>(d64);
    KV_INFO(tag_, "Camera calibration successfully loaded from file: %s", path.c_str());
    return 0;
}

// Returns the parser's own code, with 1 also standing for a file that could not be read. The line
// number and reason are logged for code 2 only.
int KVAttention::load_gaze_calibration(const std::string& path) {
    std::string text, why;
    if (!read_regular_file(path, kConfigFileLimit, text, why)) {
        KV_ERROR(tag_, "Could not open gaze calibration file %s", path.c_str());
        KV_ERROR(tag_, "%s", why.c_str());
        return 1;
    }
    std::istringstream in(text);
    int line = 0;
    std::string reason;
    const int code = attention_config::parse_gaze_calibration(in, gaze_calibration_, line, reason);
    if (code == 1) KV_ERROR(tag_, "File empty! %s", path.c_str());
    if (code == 2) KV_ERROR(tag_, "Could not parse values on line: %i because: %s", line, reason.c_str());
    return code;
}

void KVAttention::set_right_hand_drive(bool flag, const std::string& seat) {
    right_hand_drive_ = flag;
    seat_ = seat;
}

// ---------------------------------------------------------------- inputs

void KVAttention::set_look_ahead_angles(float first, float second) {
    // Same order and unit (degrees) as the gaze angles, because update_looking_ahead() subtracts
    // them pair by pair.
    look_ahead_first_ = first;
    look_ahead_second_ = second;
}

void KVAttention::set_gaze_angles(float first, float second, bool head_pose_fallback) {
    // Both angles are in degrees. look_at_areas() takes the first as elevation, negative for
    // upwards, and the second as a turn about the vertical.
    gaze_first_ = first;
    gaze_second_ = second;
    head_pose_fallback_ = head_pose_fallback;
}

void KVAttention::set_gaze_vector(float x, float y, float z) { gaze_vector_ = {x, y, z}; }

void KVAttention::set_pupils_position(float x, float y) {
    pupil_x_ = x;
    pupil_y_ = y;
}

void KVAttention::set_face_points(const std::vector<float>& x, const std::vector<float>& y) {
    const size_t expected = kFacePoints;
    // A wrong size leaves the earlier points in place, so the next run() still works with those.
    // solve_pose() looks landmarks up by index and needs the full set.
    if (x.size() != expected || y.size() != expected) {
        KV_ERROR(tag_,
                 "Invalid face points size in KVAttention::set_face_points: x.size()=%zu, y.size()=%zu, expected=%zu",
                 x.size(), y.size(), expected);
        return;
    }
    face_points_.clear();
    for (size_t i = 0; i < expected; ++i) face_points_.append({static_cast<double>(x[i]), static_cast<double>(y[i])});
}

// Takes degrees and returns the matrix row by row. The product rz * ry * rx turns about x first,
// then y, then z, so swapping factors changes the result as soon as two angles are non-zero. With
// az = 90 alone, (1, 0, 0) becomes (0, 1, 0).
std::array<double, 9> KVAttention::create_rotation_matrix(float ax, float ay, float az) {
    const double a = ax * kRadians, b = ay * kRadians, c = az * kRadians;
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
    const cv::Matx33d ry(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
    const cv::Matx33d rz(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
    const cv::Matx33d r = rz * ry * rx;
    std::array<double, 9> out{};
    for (int i = 0; i < 9; ++i) out[static_cast<size_t>(i)] = r.val[i];
    return out;
}

void KVAttention::set_camera_transform(float x, float y, float z, float ax, float ay, float az) {
    const std::array<double, 9> r = create_rotation_matrix(ax, ay, az);
    const cv::Matx33d rotation(r.data());
    // The trigonometry is done before the lock to keep it short. Position and rotation change
    // together under it, so look_at_areas() cannot pair a new position with an old rotation.
    std::lock_guard<std::mutex> lock(transform_mutex_);
    camera_transform_ = {x, y, z, ax, ay, az};
    camera_position_ = cv::Vec3d(x, y, z);
    camera_rotation_ = rotation;
    // The given rotation acts first, within the camera's axes; kCameraToWorld then swaps the axes
    // to the world's. The position is added after that, so x, y and z are world coordinates.
    world_from_camera_ = kCameraToWorld * rotation;
}

// ---------------------------------------------------------------- the decision

int KVAttention::run() {
    // The look-ahead test needs only the angles, so it also works without areas or landmarks.
    // Without areas the looked-at result keeps its last value.
    update_looking_ahead();
    if (!areas_.empty()) look_at_areas();
    return 0;
}

void KVAttention::update_looking_ahead() {
    difference_first_ = std::abs(gaze_first_ - look_ahead_first_);
    difference_second_ = std::abs(gaze_second_ - look_ahead_second_);
    // Both differences must be within the margin, and a difference equal to it still counts.
    // Look-ahead angles of (-5, 10) and a gaze of (-8, 14) give differences of 3 and 4.
    looking_ahead_ = difference_first_ <= margin_ && difference_second_ <= margin_;
}

// Finds the rotation and translation that project the reference head onto the current landmarks,
// and stores them only if the solver succeeds with finite numbers. It needs init() and
// set_face_points() first; otherwise it returns false without calling the solver. The translation
// comes out in metres, as the reference head is in metres.
bool KVAttention::solve_pose() {
    if (reference_.rows() != static_cast<size_t>(kReferencePoints) ||
        face_points_.rows() != static_cast<size_t>(kFacePoints)) {
        pose_valid_ = false;
        return false;
    }
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (size_t i = 0; i < reference_.rows(); ++i) {
        object.emplace_back(reference_.at(i, 0), reference_.at(i, 1), reference_.at(i, 2));
        const auto landmark = static_cast<size_t>(kReferenceHead[i].landmark);
        image.emplace_back(face_points_.at(landmark, 0), face_points_.at(landmark, 1));
    }
    // A valid pose of the previous call is the solver's starting guess. After a failure or reset()
    // the solver starts without one.
    const bool seeded = pose_valid_;
    // Deep copies, so a solver that fails halfway cannot damage the stored pose.
    cv::Mat rotation = cv::Mat(rotation_, true), translation = cv::Mat(translation_, true);
    bool solved = false;
    try {
        // RANSAC with at most 100 iterations: a landmark projected more than 8 pixels off counts
        // as an outlier, and 0.99 is the confidence at which it may stop early.
        solved = cv::solvePnPRansac(object, image, cv::Mat(camera_matrix_), cv::Mat(distortion_), rotation, translation,
                                    seeded, 100, 8.0f, 0.99, cv::noArray(), cv::SOLVEPNP_ITERATIVE);
    } catch (const cv::Exception& e) {
        KV_ERROR(tag_, "HEAD POSE FAILURE: %s", e.what());
        solved = false;
    }
    if (solved && rotation.total() == 3 && translation.total() == 3) {
        rotation.convertTo(rotation, CV_64F);
        translation.convertTo(translation, CV_64F);
        const cv::Vec3d r(rotation.ptr<double>()), t(translation.ptr<double>());
        // Rejects NaN and infinity, which would otherwise spread into the gaze ray and seed the
        // next solve.
        if (cv::checkRange(r) && cv::checkRange(t)) {
            rotation_ = r;
            translation_ = t;
            pose_valid_ = true;
            return true;
        }
    }
    // The previous pose stays as it was; it no longer seeds the solver.
    pose_valid_ = false;
    return false;
}

// Takes the midpoint of two reference rows and moves it with the head pose. Rows 6 and 1, two
// corners of one eye, give about (-0.0375, 0.0355, -0.0394) before the pose is applied. The result
// is still relative to the camera, with y up; look_at_areas() carries it into the world. An index
// out of range gives (0, 0, 0).
cv::Point3d KVAttention::get_3d_world_coords(int i, int j, const cv::Vec3d& rotation,
                                             const cv::Vec3d& translation) const {
    if (i < 0 || j < 0 || static_cast<size_t>(i) >= reference_.rows() || static_cast<size_t>(j) >= reference_.rows())
        return {0, 0, 0};
    const auto a = reference_.row(static_cast<size_t>(i));
    const auto b = reference_.row(static_cast<size_t>(j));
    const cv::Vec3d midpoint((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2);
    cv::Matx33d r;
    // The pose holds an axis-angle vector; Rodrigues turns it into the matrix needed to rotate a
    // point.
    cv::Rodrigues(rotation, r);
    // The eye in the camera frame, then turned to y up: the whole point, so that the eye sits above
    // the nose tip for an upright head.
    const cv::Vec3d e = r * midpoint + translation;
    return {e[0], -e[1], e[2]};
}

void KVAttention::look_at_areas() {
    // Without a pose there is no eye position, so the area becomes unknown. The gaze ray and the
    // intersection keep the values of the last solved frame.
    if (!solve_pose()) {
        looked_at_ = "Unknown";
        region_number_ = 0;
        return;
    }
    for (int k = 0; k < 3; ++k) {
        head_position_[static_cast<size_t>(k)] = static_cast<float>(translation_[k]);
        head_rotation_[static_cast<size_t>(k)] = static_cast<float>(rotation_[k]);
    }

    cv::Matx33d m;
    cv::Vec3d camera;
    {
        // Copies both under one lock and releases it before the geometry, so a caller of
        // set_camera_transform() does not wait for the region search.
        std::lock_guard<std::mutex> lock(transform_mutex_);
        m = world_from_camera_;
        camera = camera_position_;
    }

    // The eye in the world.
    const cv::Point3d e = use_left_eye_ ? get_3d_world_coords(6, 1, rotation_, translation_)
                                        : get_3d_world_coords(7, 2, rotation_, translation_);
    // Negating y undoes the flip made by get_3d_world_coords(). Negating x makes up for
    // kCameraToWorld, which mirrors (its determinant is -1), so that the whole mapping is a pure
    // rotation. With no camera rotation and the camera at the origin, an eye at (0.1, 0.2, 0.8) in
    // the camera frame lands at (0.8, -0.1, -0.2).
    const cv::Vec3d p = m * cv::Vec3d(-e.x, -e.y, e.z) + camera;

    // The gaze ray. A gaze of (0, 0) points from the eye back towards the camera in the horizontal
    // plane, from either side of the camera and whatever its heading; the second gaze angle turns
    // the ray about the vertical, and the ray's elevation is the negated first angle: the gaze
    // component's pitch is negative for a gaze that goes up. The direction from the camera to the eye is
    // measured from the world X axis (the camera's heading plus the signed angle from it to the
    // eye); an eye straight above or below the camera takes the camera's heading.
    const cv::Vec3d u = p - camera;
    const cv::Vec3d forward = m * cv::Vec3d(0, 0, 1);
    double towards_eye = 0.0;  // degrees
    if (std::hypot(u[0], u[1]) > 1e-12) {
        // For an eye at (0.8, -0.1, -0.2) and the camera at the origin this is atan2(-0.1, 0.8),
        // about -7.1 degrees. The ray for a gaze of (0, 0) is then about (-0.99, 0.12, 0), back
        // towards the camera.
        towards_eye = std::atan2(u[1], u[0]) * kDegrees;
    } else if (std::hypot(forward[0], forward[1]) > 1e-12) {
        towards_eye = std::atan2(forward[1], forward[0]) * kDegrees;
    }
    // With towards_eye at 0, a second angle of 10 gives alpha = -10 degrees and a ray of about
    // (-0.98, 0.17, 0). A first angle of -10 gives phi = 10 degrees and a rising ray with z of
    // about 0.17.
    const double alpha = (towards_eye - gaze_second_) * kRadians;
    const double phi = -gaze_first_ * kRadians;
    cv::Vec3d v(-std::cos(alpha) * std::cos(phi), -std::sin(alpha) * std::cos(phi), std::sin(phi));
    // The vector has length 1 but for rounding. Unit length makes the t values below distances in
    // metres along the ray, if the areas are given in metres.
    v /= cv::norm(v);
    gaze_origin_ = cv::Point3d(p[0], p[1], p[2]);
    gaze_direction_ = cv::Point3d(v[0], v[1], v[2]);

    // The plane of the first area gives an intersection even when nothing is hit.
    const ObjectPosition& first = areas_.front();
    const cv::Point3d q0 = corner(first, 0);
    const cv::Point3d normal = (corner(first, 1) - q0).cross(corner(first, 3) - q0);
    cv::Point3d plane_hit;
    double plane_t = 0;
    // A plane parallel to the ray or behind the eye leaves the previous intersection as it is. A
    // region hit further down overwrites the values set here.
    if (get_plane_intersection(gaze_origin_, gaze_direction_, normal, q0, plane_hit, plane_t)) {
        intersection_y_ = plane_hit.y;
        intersection_z_ = plane_hit.z;
    }

    double best = std::numeric_limits<double>::infinity();
    const ObjectPosition* winner = nullptr;
    int number = 0;
    cv::Point3d best_hit;
    // Tests the regions of each area and keeps the nearest hit, so an area in front hides one
    // behind it. The strict comparison keeps the earlier candidate at equal distance.
    for (const ObjectPosition& area : areas_) {
        for (const Region& r : regions_of(area)) {
            double t = 0;
            cv::Point3d hit;
            if (hit_region(r, gaze_origin_, gaze_direction_, t, hit) && t < best) {
                best = t;
                winner = &area;
                number = r.number;
                best_hit = hit;
            }
        }
    }
    if (winner != nullptr) {
        looked_at_ = winner->name;
        region_number_ = number;
        intersection_y_ = best_hit.y;
        intersection_z_ = best_hit.z;
    } else {
        looked_at_ = "Unknown";
        region_number_ = 0;
    }
}

// Splits an area into a 3 x 3 grid of regions, each half the area wide and high, numbered through
// kRegionNumbers. The corners have to run around the area, 0 to 1 along s and 0 to 3 along t.
std::array<KVAttention::Region, 9> KVAttention::regions_of(const ObjectPosition& area) {
    const cv::Point3d q0 = corner(area, 0), q1 = corner(area, 1), q2 = corner(area, 2), q3 = corner(area, 3);
    auto at = [&](double s, double t) {
        // Bilinear blend of the corners: (0, 0) gives q0, (1, 1) gives q2. It also takes values
        // outside 0 to 1 and then extends past the edge.
        return (1 - s) * (1 - t) * q0 + s * (1 - t) * q1 + s * t * q2 + (1 - s) * t * q3;
    };
    std::array<Region, 9> regions;
    for (int j = 0; j < 3; ++j) {
        // The centres come out at 0.125, 0.5 and 0.875. With 0.25 to each side the ranges are
        // -0.125 to 0.375, 0.25 to 0.75 and 0.625 to 1.125, so neighbours overlap by 0.125 and the
        // outer regions reach 0.125 beyond the area.
        const double cj = (j + 0.5) / 3.0 + 0.25 * (j - 1) / 6.0;
        for (int k = 0; k < 3; ++k) {
            const double ck = (k + 0.5) / 3.0 + 0.25 * (k - 1) / 6.0;
            const double s0 = ck - 0.25, s1 = ck + 0.25, t0 = cj - 0.25, t1 = cj + 0.25;
            Region& r = regions[static_cast<size_t>(j * 3 + k)];
            r.corners = {at(s0, t0), at(s1, t0), at(s1, t1), at(s0, t1)};
            r.number = kRegionNumbers[j][k];
            r.row = j;
            r.col = k;
        }
    }
    return regions;
}

// Intersects the ray with the region's plane, then checks that the hit lies between the edges. t
// and hit may be written even when the result is false, so they count only after true.
bool KVAttention::hit_region(const Region& r, const cv::Point3d& origin, const cv::Point3d& direction, double& t,
                             cv::Point3d& hit) {
    const cv::Point3d& a = r.corners[0];
    const cv::Point3d e1 = r.corners[1] - a;
    const cv::Point3d e2 = r.corners[3] - a;
    const cv::Point3d n = e1.cross(e2);
    const double denominator = direction.dot(n);
    // Covers a ray parallel to the plane and also a region without area, whose normal is zero; the
    // divisions by the edge lengths below are then never reached.
    if (std::abs(denominator) < 1e-6) return false;
    t = (a - origin).dot(n) / denominator;
    if (t < 0) return false;
    hit = origin + t * direction;
    const cv::Point3d w = hit - a;
    // The hit as a fraction of each edge, by projection, which fits regions with perpendicular
    // edges. With an edge of 0.2 and a hit 0.05 along it, s = 0.01 / 0.04 = 0.25. The borders 0
    // and 1 count as inside.
    const double s = w.dot(e1) / e1.dot(e1);
    const double u = w.dot(e2) / e2.dot(e2);
    return s >= 0 && s <= 1 && u >= 0 && u <= 1;
}

void KVAttention::get_predictions(KVAttentionPredictions& out) const {
    // Set whatever the outcome of the last run. Region 0 is both the centre region and the value
    // for no hit, so the area name "Unknown" is what tells them apart.
    out.valid = true;
    out.looking_ahead = looking_ahead_;
    out.looked_at_area = looked_at_;
    out.region_number = region_number_;
    out.gaze_origin_x = static_cast<float>(gaze_origin_.x);
    out.gaze_origin_y = static_cast<float>(gaze_origin_.y);
    out.gaze_origin_z = static_cast<float>(gaze_origin_.z);
    out.gaze_direction_x = static_cast<float>(gaze_direction_.x);
    out.gaze_direction_y = static_cast<float>(gaze_direction_.y);
    out.gaze_direction_z = static_cast<float>(gaze_direction_.z);
    // The two intersection fields are coordinates in the world's Y-Z plane: x receives world Y and
    // y receives world Z.
    out.intersection_x = static_cast<float>(intersection_y_);
    out.intersection_y = static_cast<float>(intersection_z_);
}

// Forgets the results and the pose, so the next solve starts unseeded. The areas, calibration,
// camera transform, landmarks and angles stay, and run() can follow without a new init().
void KVAttention::reset() {
    looking_ahead_ = false;
    looked_at_ = "Unknown";
    region_number_ = 0;
    pose_valid_ = false;
    rotation_ = cv::Vec3d(0, 0, 0);
    translation_ = cv::Vec3d(0, 0, 0);
    intersection_y_ = 0.0;
    intersection_z_ = 0.0;
}

// ---------------------------------------------------------------- utilities

int KVAttention::calculate_head_pose(std::array<float, 3>& rotation, std::array<float, 3>& translation) {
    // Solves anew from the current landmarks and updates the stored pose, which then seeds the
    // next run(). On failure the output arrays are left untouched. The rotation is an axis-angle
    // vector in radians.
    if (!solve_pose()) return 1;
    for (int k = 0; k < 3; ++k) {
        rotation[static_cast<size_t>(k)] = static_cast<float>(rotation_[k]);
        translation[static_cast<size_t>(k)] = static_cast<float>(translation_[k]);
    }
    return 0;
}

// Holds for convex polygons: walking around the edges, an inside point must lie on the same side
// of each one. In the unit square (0.5, 0.5) gives 0.5 for all four edges, while (2, 0.5) gives
// 0.5 for the first and -1 for the second and is rejected.
bool KVAttention::is_inside_polygon(const std::vector<cv::Point3d>& polygon, const cv::Point3d& p) {
    if (polygon.size() < 3) return false;
    const cv::Point3d n = (polygon[1] - polygon[0]).cross(polygon[2] - polygon[0]);
    // The dot product is the distance to the plane times the length of n, so the allowed distance
    // is 1e-6 times that length and grows with the polygon.
    if (std::abs((p - polygon[0]).dot(n)) > 1e-6 * n.dot(n)) return false;
    int sign = 0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const cv::Point3d& a = polygon[i];
        const cv::Point3d& b = polygon[(i + 1) % polygon.size()];
        const double side = (b - a).cross(p - a).dot(n);
        // A point on the line of an edge has no side; skipping that edge lets points on the border
        // count as inside.
        if (std::abs(side) <= 1e-9) continue;
        const int s = side > 0 ? 1 : -1;
        if (sign == 0)
            sign = s;
        else if (s != sign)
            return false;
    }
    return true;
}

// From p = (0, 0, 0) along d = (0, 0, -1), a plane through (0, 0, -2) with normal (0, 0, 1) gives
// s = -2 / -1 = 2 and a hit at (0, 0, -2). On failure t is infinite and hit is not written.
bool KVAttention::get_plane_intersection(const cv::Point3d& p, const cv::Point3d& d, const cv::Point3d& n,
                                         const cv::Point3d& q, cv::Point3d& hit, double& t) {
    const double denominator = n.dot(d);
    if (std::abs(denominator) < 1e-6) {
        t = std::numeric_limits<double>::infinity();
        return false;
    }
    const double s = (q - p).dot(n) / denominator;
    // Unlike hit_region(), this also rejects a start point lying on the plane itself.
    if (s <= 0) {
        t = std::numeric_limits<double>::infinity();
        return false;
    }
    t = s;
    hit = p + s * d;
    return true;
}

// ---------------------------------------------------------------- drawing

cv::Point KVAttention::diagram_point(double world_y, double world_z, int x, int y, double scale) const {
    // World Y runs to the right and Z upwards, hence the minus, as image rows grow downwards.
    // Adding 200 before the cast makes small negative values round down: -0.5 becomes 199 - 200 =
    // -1, where a plain cast would give 0 and squeeze two pixels into one at the origin.
    return {x + static_cast<int>(scale * world_y + 200.0) - 200, y + static_cast<int>(-scale * world_z + 200.0) - 200};
}

namespace {
// Opaque colours, so strokes also show on the transparent 4-channel panels of the overlay renderer.
cv::Scalar opaque(const cv::Scalar& c) { return {c[0], c[1], c[2], 255}; }
}  // namespace

void KVAttention::overlay_diagram_only(cv::Mat& canvas, int x, int y, double scale) const {
    for (const ObjectPosition& area : areas_) {
        std::vector<cv::Point> polygon;
        // Depth (world X) is dropped, so the diagram shows the areas as seen along that axis.
        for (size_t i = 0; i < 4; ++i)
            polygon.push_back(diagram_point(area.corners[i][1], area.corners[i][2], x, y, scale));
        // Matched by name, so areas sharing a name light up together. The fill comes before the
        // outline, which would otherwise be partly covered.
        if (area.name == looked_at_)
            cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{polygon}, opaque(cv::Scalar(0, 255, 0)));
        cv::polylines(canvas, polygon, true, opaque(cv::Scalar(0, 255, 255)), 1, cv::LINE_AA);
    }
    cv::Vec3d camera;
    {
        // Only the copy is made under the lock, not the drawing.
        std::lock_guard<std::mutex> lock(transform_mutex_);
        camera = camera_position_;
    }
    const cv::Point c = diagram_point(camera[1], camera[2], x, y, scale);
    cv::circle(canvas, c, 5, opaque(cv::Scalar(255, 0, 0)), cv::FILLED, cv::LINE_AA);
    cv::putText(canvas, "Camera", c + cv::Point(10, -10), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                opaque(cv::Scalar(255, 255, 255)), 1, cv::LINE_AA);
}

void KVAttention::overlay_diagram_looked_at_point(cv::Mat& canvas, int x, int y, const cv::Scalar& colour,
                                                  double scale) const {
    cv::circle(canvas, diagram_point(head_position_[0], head_position_[1], x, y, scale), 10, opaque(colour), 1,
               cv::LINE_AA);
    // The intersection is in world Y and Z, the axes the areas are drawn in, so the dot of a hit
    // falls on the area that was hit or just beside it.
    cv::circle(canvas, diagram_point(intersection_y_, intersection_z_, x, y, scale), 5, opaque(colour), cv::FILLED,
               cv::LINE_AA);
}

void KVAttention::overlay_diagram(cv::Mat& canvas, int x, int y, double scale) const {
    // The areas go first, so that a filled one does not cover the marks.
    overlay_diagram_only(canvas, x, y, scale);
    overlay_diagram_looked_at_point(canvas, x, y, cv::Scalar(0, 0, 255), scale);
}

void KVAttention::overlay(cv::Mat& canvas, int x, int y) const {
    const cv::Scalar white(255, 255, 255);
    outlined_text(canvas, looking_ahead_ ? "Is looking ahead: True" : "Is looking ahead: False", {x, y}, white);
    outlined_text(canvas, fixed6(difference_first_), {x, y + 40}, white);
    outlined_text(canvas, fixed6(difference_second_), {x, y + 80}, white);
    outlined_text(canvas, looked_at_, {x, y + 120}, white);
    outlined_text(canvas,
                  "Head Position: " + fixed6(head_position_[0]) + ", " + fixed6(head_position_[1]) + ", " +
                      fixed6(head_position_[2]),
                  {x, y + 160}, white);
    outlined_text(canvas,
                  "Head Rotation: " + fixed6(head_rotation_[0]) + ", " + fixed6(head_rotation_[1]) + ", " +
                      fixed6(head_rotation_[2]),
                  {x, y + 200}, white);
    const double a = look_ahead_first_ * kRadians, b = look_ahead_second_ * kRadians;
    const cv::Point2d from(pupil_x_, pupil_y_);
    // Draws the look-ahead direction, not the current gaze, as a line of up to 120 pixels from the
    // pupils. Angles of (0, 30) move its end by (-60, 0); a negative first angle moves it up the
    // image, since sin(a) is then negative.
    const cv::Point2d to = from + 120.0 * cv::Point2d(-std::sin(b) * std::cos(a), std::sin(a));
    cv::line(canvas, from, to, looking_ahead_ ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 0, 255), 4, cv::LINE_AA);
    overlay_diagram(canvas, x, y);
}

}  // namespace tvk
