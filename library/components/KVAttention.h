#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "components/KVAttentionConfig.h"
#include "components/KVAttentionRecords.h"
#include "components/KVMatOfPoints.h"

namespace tvk {

// Where one face looks among the areas of interest. The head pose comes from a perspective-n-point
// fit of 13 landmarks to a metric reference head; the chosen eye is placed in the world through the
// camera transform and a gaze ray from it is intersected with a 3 x 3 grid of overlapping regions of
// every area.
//
// World frame: X forward from the camera, Z up, lengths in metres; the camera's own frame (x right,
// y down, z forward) enters it through C = ((0, 0, 1), (1, 0, 0), (0, -1, 0)) and the camera
// transform. The eye is placed with its image x negated, so world Y grows towards the image's left
// side: the camera's right in a mirrored (selfie) picture, the subject's right in a plain one.
class KVAttention {
public:
    static constexpr int kReferencePoints = 13;
    static constexpr int kFacePoints = 68;

    KVAttention();

    // Areas from the built-in table (appended), then the reference head: 0, or 1 when the table
    // cannot be decrypted or holds no area.
    int init();
    // Areas from a file, then the reference head: 0, or 1 when the file gives no area.
    int init(const std::string& path);

    // Part of the configuration files' loaders (see KVAttentionConfig.h for the formats).
    int load_object_mappings(const std::string& path);
    int load_camera_calibration(const std::string& path);
    int load_gaze_calibration(const std::string& path);
    void set_right_hand_drive(bool flag, const std::string& seat);
    double calibrate_value(double x, double y, int set) const { return gaze_calibration_.calibrate_value(x, y, set); }

    void set_look_ahead_angles(float first, float second);
    void set_margin(float degrees) { margin_ = degrees; }
    // First: the mean gaze pitch (negative for a gaze that goes up); second: the mean gaze yaw
    // (degrees).
    void set_gaze_angles(float first, float second, bool head_pose_fallback);
    void set_gaze_vector(float x, float y, float z);
    void set_using_left_eye(bool left) { use_left_eye_ = left; }
    void set_pupils_position(float x, float y);
    // Exactly 68 landmarks; anything else is logged and the previous points stay.
    void set_face_points(const std::vector<float>& x, const std::vector<float>& y);
    // Camera position (x, y, z) and rotation angles (degrees) in the world; safe while a frame runs.
    void set_camera_transform(float x, float y, float z, float ax, float ay, float az);

    // Looking ahead, then (with areas loaded) the looked-at area. Always 0.
    int run();
    void get_predictions(KVAttentionPredictions& out) const;
    void reset();

    // Drawing into BGR images (3 channels, or 4 with opaque strokes). The diagram maps world Y and Z
    // to pixels around (x, y) at `scale` pixels per metre (100 for the component's own overlay; the
    // engine's attention panel is smaller and passes its own).
    static constexpr double kDiagramScale = 100.0;
    void overlay(cv::Mat& canvas, int x, int y) const;
    void overlay_diagram(cv::Mat& canvas, int x, int y, double scale = kDiagramScale) const;
    void overlay_diagram_only(cv::Mat& canvas, int x, int y, double scale = kDiagramScale) const;
    void overlay_diagram_looked_at_point(cv::Mat& canvas, int x, int y, const cv::Scalar& colour,
                                         double scale = kDiagramScale) const;

    // Geometric utilities.
    // Fits the head pose to the current points; 0 with the pose (rotation vector, translation), else 1.
    int calculate_head_pose(std::array<float, 3>& rotation, std::array<float, 3>& translation);
    static bool is_inside_polygon(const std::vector<cv::Point3d>& polygon, const cv::Point3d& p);
    // The ray p + t d against the plane through q with normal n: hit and t, or false (t infinite).
    static bool get_plane_intersection(const cv::Point3d& p, const cv::Point3d& d, const cv::Point3d& n,
                                       const cv::Point3d& q, cv::Point3d& hit, double& t);
    // R = Rz(az) Ry(ay) Rx(ax), angles in degrees, row by row.
    static std::array<double, 9> create_rotation_matrix(float ax, float ay, float az);
    // The midpoint of reference points i and j moved by the pose, in the camera frame with y up.
    cv::Point3d get_3d_world_coords(int i, int j, const cv::Vec3d& rotation, const cv::Vec3d& translation) const;

    // State, for the facade and tests.
    const std::vector<ObjectPosition>& areas() const { return areas_; }
    const cv::Matx33d& camera_matrix() const { return camera_matrix_; }
    const cv::Matx<double, 1, 5>& distortion() const { return distortion_; }
    const attention_config::GazeCalibration& gaze_calibration() const { return gaze_calibration_; }
    bool right_hand_drive() const { return right_hand_drive_; }
    const std::string& seat() const { return seat_; }
    size_t reference_point_count() const { return reference_.rows(); }
    bool pose_valid() const { return pose_valid_; }
    float angle_difference_first() const { return difference_first_; }
    float angle_difference_second() const { return difference_second_; }

private:
    struct Region {
        std::array<cv::Point3d, 4> corners;  // A, B, C, D
        int number = 0;
        int row = 0, col = 0;
    };

    void build_reference_head();
    void update_looking_ahead();
    bool solve_pose();
    cv::Point3d eye_in_camera() const;
    void look_at_areas();
    static std::array<Region, 9> regions_of(const ObjectPosition& area);
    static bool hit_region(const Region& r, const cv::Point3d& origin, const cv::Point3d& direction, double& t,
                           cv::Point3d& hit);
    cv::Point diagram_point(double world_y, double world_z, int x, int y, double scale) const;

    const char* tag_ = "KV.Attention";

    // Inputs.
    float look_ahead_first_ = 0.0f, look_ahead_second_ = 0.0f;
    float gaze_first_ = 0.0f, gaze_second_ = 0.0f;
    bool head_pose_fallback_ = false;
    std::array<float, 3> gaze_vector_{};
    float margin_ = 5.0f;
    float difference_first_ = 0.0f, difference_second_ = 0.0f;
    bool looking_ahead_ = false;
    float pupil_x_ = 0.0f, pupil_y_ = 0.0f;
    bool use_left_eye_ = true;
    KVMatOfPoints<double, 2> face_points_;

    // Camera.
    cv::Matx33d camera_matrix_;
    cv::Matx<double, 1, 5> distortion_;

    // Pose.
    KVMatOfPoints<double, 3> reference_;
    bool pose_valid_ = false;
    cv::Vec3d rotation_{0, 0, 0}, translation_{0, 0, 0};
    std::array<float, 3> head_position_{}, head_rotation_{};

    // Camera transform, guarded by transform_mutex_.
    mutable std::mutex transform_mutex_;
    std::array<float, 6> camera_transform_{};
    cv::Vec3d camera_position_{0, 0, 0};
    cv::Matx33d camera_rotation_ = cv::Matx33d::eye();
    cv::Matx33d world_from_camera_;

    // Areas and results.
    std::vector<ObjectPosition> areas_;
    std::string looked_at_ = "Unknown";
    int region_number_ = 0;
    double intersection_y_ = 0.0, intersection_z_ = 0.0;
    cv::Point3d gaze_origin_{0, 0, 0}, gaze_direction_{0, 0, 0};

    // Configuration files.
    bool right_hand_drive_ = false;
    std::string seat_ = "Driver";
    attention_config::GazeCalibration gaze_calibration_;
};

}  // namespace tvk
