#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/KVAttentionConfig.h"
#include "components/KVAttentionRecords.h"
#include "runtime/KVExport.h"

namespace cv {
class Mat;
}

namespace tvk {

class KVAttention;

// Attention to areas of interest for one face: whether the face looks ahead, and which named area
// (and which of its nine regions) its gaze ray meets. Per frame: set_gaze_angles, set_gaze_vector,
// set_using_left_eye, set_pupils_position, set_face_points, run, get_predictions. The camera
// transform may be changed from another thread while a frame runs; every other call belongs
// between frames.
class KV_EXPORT KVAttentionAPI {
public:
    KVAttentionAPI();
    ~KVAttentionAPI();
    KVAttentionAPI(const KVAttentionAPI&) = delete;
    KVAttentionAPI& operator=(const KVAttentionAPI&) = delete;

    // The built-in areas (0, or 1 when the table cannot be read), or the areas of a file (0, or 1
    // when it gives none); both then build the reference head.
    int init();
    int init(const std::string& path);

    // Areas of interest: a header line, "#" comments and blank lines, then
    // "name,x1,y1,z1,...,x4,y4,z4" per area, from a regular file of at most 1 MiB. 0 when at least
    // one area was read; 1 when the file is missing, unreadable or gives no area; 2 when a line's
    // twelve numbers cannot all be read (the log names the line). Only a load that returns 0
    // replaces the areas.
    int load_object_mappings(const std::string& path);
    // An OpenCV storage file with "camera_matrix" (3 x 3) and "distortion_coefficients" (5 values):
    // 0 loaded; 1 cannot be opened; 2 a node is missing; 3 the matrix is not 3 x 3; 4 not 5
    // coefficients. A failed load changes nothing. Regular files of at most 1 MiB only.
    int load_camera_calibration(const std::string& path);
    // A header, then up to six lines whose second and third fields are coefficient i of the two
    // sets: 0 read; 1 cannot be opened or empty; 2 a field is no number (earlier lines are kept).
    int load_gaze_calibration(const std::string& path);
    // Areas loaded while the flag is set are mirrored left to right (their y negated).
    void set_right_hand_drive(const bool& flag, const std::string& seat);
    // c0 + c1 x + c2 y + c3 x^2 + c4 x y + c5 y^2 with the first (set 0) or second coefficient set.
    double calibrate_value(const double& x, const double& y, const int& set) const;

    void set_look_ahead_angles(const float& first, const float& second);
    void set_margin(const float& degrees);
    // The gaze component's mean pitch (first; negative for a gaze that goes up, so the ray rises by
    // its negation) and mean yaw (second), degrees.
    void set_gaze_angles(const float& first, const float& second, const bool& head_pose_fallback);
    void set_gaze_vector(const float& x, const float& y, const float& z);
    void set_using_left_eye(const bool& left);
    void set_pupils_position(const float& x, const float& y);
    void set_face_points(const std::vector<float>& x, const std::vector<float>& y);
    void set_camera_transform(const float& x, const float& y, const float& z, const float& ax, const float& ay,
                              const float& az);

    int run();
    void get_predictions(KVAttentionPredictions& out);
    void reset();

    // Drawing into 3-channel BGR buffers (wrapped, not copied).
    void overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                 std::uint8_t* data, const int& x, const int& y);
    void overlay_diagram(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                         std::uint8_t* data, const int& x, const int& y);
    void overlay_diagram_only(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                              std::uint8_t* data, const int& x, const int& y);
    void overlay_diagram_looked_at_point(const std::uint16_t& width, const std::uint16_t& height,
                                         const std::uint16_t& channels, std::uint8_t* data, const int& x, const int& y,
                                         const std::uint8_t& blue, const std::uint8_t& green, const std::uint8_t& red);

    // The diagram (areas, looked-at area, camera) and this face's looked-at point drawn into an image
    // of the overlay renderer (3 or 4 channels) around (x, y) at `scale` pixels per metre.
    void draw_diagram(cv::Mat& canvas, int x, int y, double scale) const;
    void draw_looked_at_point(cv::Mat& canvas, int x, int y, double scale, std::uint8_t blue, std::uint8_t green,
                              std::uint8_t red) const;

    // Geometric utilities.
    int calculate_head_pose(std::array<float, 3>& rotation, std::array<float, 3>& translation);
    bool is_inside_polygon(const std::vector<std::array<double, 3>>& points, const std::array<double, 3>& point);
    bool get_plane_intersection(const std::array<double, 3>& p, const std::array<double, 3>& d,
                                const std::array<double, 3>& n, const std::array<double, 3>& q,
                                std::array<double, 3>& hit, double& t);
    std::array<double, 9> create_rotation_matrix(const float& ax, const float& ay, const float& az);
    std::array<double, 3> get_3d_world_coords(const int& i, const int& j, const std::array<double, 3>& rotation,
                                              const std::array<double, 3>& translation);

    // The areas currently loaded.
    std::vector<ObjectPosition> get_object_positions() const;

private:
    const char* tag_ = "KV.AttentionAPI";
    std::unique_ptr<KVAttention> attention_;
};

}  // namespace tvk
