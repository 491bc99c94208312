/*
 * Puts a plain C++ interface over one KVAttention object, which holds the state between calls.
 * Settings, landmarks and return codes pass straight through, so the order of calls matters here
 * as much as in that object: load areas, set the frame's inputs, run, then read the predictions.
 * Raw pixel buffers are first turned into cv::Mat views by one shared helper, and std::array
 * points are converted to OpenCV types and back. The two draw methods take a cv::Mat directly and
 * do their own format test.
 */
#include "components/KVAttentionAPI.h"

#include <opencv2/core.hpp>

#include "components/KVAttention.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {

// The caller's buffer as a 3-channel image, or an empty one (logged) for anything else.
cv::Mat wrap(const char* tag, const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
             std::uint8_t* data) {
    // The tests run before a Mat is laid over the memory, and the empty Mat returned here is the
    // signal on which the overlay methods skip drawing.
    if (channels != 3 || data == nullptr || width == 0 || height == 0) {
        KV_ERROR(tag, "Number of channels not supported by KVAttentionAPI::overlay.");
        return cv::Mat();
    }
    // Mat takes rows first, hence height before width. No stride is given, so rows must be packed:
    // a 640 x 480 image needs 1920 bytes per row and 921600 in all. The Mat does not own the
    // memory; strokes land in the caller's buffer, which must outlive the drawing call.
    return cv::Mat(height, width, CV_8UC3, data);
}

cv::Point3d point(const std::array<double, 3>& p) { return {p[0], p[1], p[2]}; }

}  // namespace

KVAttentionAPI::KVAttentionAPI() : attention_(std::make_unique<KVAttention>()) {}

// Defined here because unique_ptr needs the complete KVAttention to delete it, while the header
// only forward-declares that class.
KVAttentionAPI::~KVAttentionAPI() = default;

// The table's areas are added to those already held, so a second call would list them twice.
int KVAttentionAPI::init() { return attention_->init(); }

int KVAttentionAPI::init(const std::string& path) { return attention_->init(path); }

int KVAttentionAPI::load_object_mappings(const std::string& path) { return attention_->load_object_mappings(path); }

int KVAttentionAPI::load_camera_calibration(const std::string& path) {
    return attention_->load_camera_calibration(path);
}

int KVAttentionAPI::load_gaze_calibration(const std::string& path) { return attention_->load_gaze_calibration(path); }

// Call this before loading areas: the flag acts during a load, turning a corner's y of 0.4 into
// -0.4, and areas loaded earlier keep their sides.
void KVAttentionAPI::set_right_hand_drive(const bool& flag, const std::string& seat) {
    attention_->set_right_hand_drive(flag, seat);
}

double KVAttentionAPI::calibrate_value(const double& x, const double& y, const int& set) const {
    return attention_->calibrate_value(x, y, set);
}

void KVAttentionAPI::set_look_ahead_angles(const float& first, const float& second) {
    attention_->set_look_ahead_angles(first, second);
}

void KVAttentionAPI::set_margin(const float& degrees) { attention_->set_margin(degrees); }

void KVAttentionAPI::set_gaze_angles(const float& first, const float& second, const bool& head_pose_fallback) {
    attention_->set_gaze_angles(first, second, head_pose_fallback);
}

void KVAttentionAPI::set_gaze_vector(const float& x, const float& y, const float& z) {
    attention_->set_gaze_vector(x, y, z);
}

void KVAttentionAPI::set_using_left_eye(const bool& left) { attention_->set_using_left_eye(left); }

void KVAttentionAPI::set_pupils_position(const float& x, const float& y) { attention_->set_pupils_position(x, y); }

// When the count is not 68 the earlier landmarks stay in place, so the next run works on the
// previous face.
void KVAttentionAPI::set_face_points(const std::vector<float>& x, const std::vector<float>& y) {
    attention_->set_face_points(x, y);
}

void KVAttentionAPI::set_camera_transform(const float& x, const float& y, const float& z, const float& ax,
                                          const float& ay, const float& az) {
    attention_->set_camera_transform(x, y, z, ax, ay, az);
}

// The result is 0 even when no area is loaded; the outcome has to be read through get_predictions.
int KVAttentionAPI::run() { return attention_->run(); }

void KVAttentionAPI::get_predictions(KVAttentionPredictions& out) { attention_->get_predictions(out); }

void KVAttentionAPI::reset() { attention_->reset(); }

void KVAttentionAPI::overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                             std::uint8_t* data, const int& x, const int& y) {
    cv::Mat canvas = wrap(tag_, width, height, channels, data);
    if (!canvas.empty()) attention_->overlay(canvas, x, y);
}

void KVAttentionAPI::overlay_diagram(const std::uint16_t& width, const std::uint16_t& height,
                                     const std::uint16_t& channels, std::uint8_t* data, const int& x, const int& y) {
    cv::Mat canvas = wrap(tag_, width, height, channels, data);
    // With no scale passed, the default of 100 pixels per metre applies, so 0.5 m spans 50 pixels.
    if (!canvas.empty()) attention_->overlay_diagram(canvas, x, y);
}

void KVAttentionAPI::overlay_diagram_only(const std::uint16_t& width, const std::uint16_t& height,
                                          const std::uint16_t& channels, std::uint8_t* data, const int& x,
                                          const int& y) {
    cv::Mat canvas = wrap(tag_, width, height, channels, data);
    if (!canvas.empty()) attention_->overlay_diagram_only(canvas, x, y);
}

void KVAttentionAPI::overlay_diagram_looked_at_point(const std::uint16_t& width, const std::uint16_t& height,
                                                     const std::uint16_t& channels, std::uint8_t* data, const int& x,
                                                     const int& y, const std::uint8_t& blue, const std::uint8_t& green,
                                                     const std::uint8_t& red) {
    cv::Mat canvas = wrap(tag_, width, height, channels, data);
    // The colour goes in as blue, green, red to match the BGR buffer: (255, 0, 0) draws pure blue.
    if (!canvas.empty()) attention_->overlay_diagram_looked_at_point(canvas, x, y, cv::Scalar(blue, green, red));
}

void KVAttentionAPI::draw_diagram(cv::Mat& canvas, int x, int y, double scale) const {
    // Other formats are skipped without a log entry, unlike in the buffer overloads. A
    // default-constructed Mat is skipped too, since it reports one channel.
    if (canvas.depth() == CV_8U && (canvas.channels() == 3 || canvas.channels() == 4))
        attention_->overlay_diagram_only(canvas, x, y, scale);
}

void KVAttentionAPI::draw_looked_at_point(cv::Mat& canvas, int x, int y, double scale, std::uint8_t blue,
                                          std::uint8_t green, std::uint8_t red) const {
    if (canvas.depth() == CV_8U && (canvas.channels() == 3 || canvas.channels() == 4))
        attention_->overlay_diagram_looked_at_point(canvas, x, y, cv::Scalar(blue, green, red), scale);
}

int KVAttentionAPI::calculate_head_pose(std::array<float, 3>& rotation, std::array<float, 3>& translation) {
    return attention_->calculate_head_pose(rotation, translation);
}

bool KVAttentionAPI::is_inside_polygon(const std::vector<std::array<double, 3>>& points,
                                       const std::array<double, 3>& p) {
    std::vector<cv::Point3d> polygon;
    for (const auto& q : points) polygon.push_back(point(q));
    return KVAttention::is_inside_polygon(polygon, point(p));
}

bool KVAttentionAPI::get_plane_intersection(const std::array<double, 3>& p, const std::array<double, 3>& d,
                                            const std::array<double, 3>& n, const std::array<double, 3>& q,
                                            std::array<double, 3>& hit, double& t) {
    cv::Point3d h;
    // The hit goes through a local, so the caller's array keeps its old value on a miss, whereas t
    // is handed over directly and may change either way. For p = (0, 0, 1), d = n = (1, 0, 0) and
    // q = (2, 0, 0), t is 2 and the hit is (2, 0, 1).
    const bool found = KVAttention::get_plane_intersection(point(p), point(d), point(n), point(q), h, t);
    if (found) hit = {h.x, h.y, h.z};
    return found;
}

// Element (r, c) sits at index 3r + c. With az = 90 and the other angles 0, the result is 0, -1,
// 0, 1, 0, 0, 0, 0, 1 up to rounding.
std::array<double, 9> KVAttentionAPI::create_rotation_matrix(const float& ax, const float& ay, const float& az) {
    return KVAttention::create_rotation_matrix(ax, ay, az);
}

// The indices refer to the reference head, so init has to come first. The pose is the one passed
// in, as doubles, so floats from calculate_head_pose must be widened by the caller.
std::array<double, 3> KVAttentionAPI::get_3d_world_coords(const int& i, const int& j,
                                                          const std::array<double, 3>& rotation,
                                                          const std::array<double, 3>& translation) {
    const cv::Point3d e = attention_->get_3d_world_coords(i, j, cv::Vec3d(rotation[0], rotation[1], rotation[2]),
                                                          cv::Vec3d(translation[0], translation[1], translation[2]));
    return {e.x, e.y, e.z};
}

// Returns a copy, so the caller's list is unaffected by later loads.
std::vector<ObjectPosition> KVAttentionAPI::get_object_positions() const { return attention_->areas(); }

}  // namespace tvk
