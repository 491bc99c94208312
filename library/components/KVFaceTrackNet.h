#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "components/KVFaceTrackNetRecords.h"
#include "components/KVPoseEstimation.h"
#include "components/PoseEstimationV3.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {

// The arithmetic of the tracker, free of state so that it can be checked on its own.
namespace facetrack {
constexpr int kLandmarks = 68;
constexpr int kInputSide = 224;

// The crop handed to the network, in frame pixels. For a network of three or four outputs the square
// is 1.5 times the face box's width (a box from the caller is first moved down and widened), not
// clipped: a face at the frame's edge is cut past it, black beyond the edge; for a points-only network
// the box is enlarged by enlarge_percent and clipped to the frame. The box stays
// axis-aligned; a face whose previous points (or a new track's upright reading) roll is cut from it
// turned (turned_crop_transform).
cv::Rect net_box(const cv::Rect& face_box, bool box_from_caller, size_t noutputs, std::uint16_t enlarge_percent,
                 const cv::Size& frame);
// The face box spanned by the 68 rows (x, y, ...) of a points matrix.
cv::Rect face_box_from_points(const cv::Mat& points);
// One network coordinate in [-1, 1] mapped into the net box (origin and extent along that axis).
float map_coordinate(float p, int origin, int extent);
// A crop turned by degrees about the centre of box (positive: its x axis runs down to the right in
// the frame, as the eye line of a face whose left side in the picture sits higher): frame position
// of a point of the 224 x 224 network input, both in continuous pixel coordinates (a pixel's area
// from its index to index + 1). At 0 degrees this is map_coordinate on each axis.
cv::Point2f map_turned(float px, float py, const cv::Rect& box, float degrees);
// The same turn as a cv::warpAffine matrix from the network input's pixel indices to the frame's (to
// be used with WARP_INVERSE_MAP); at 0 degrees it samples exactly as cv::resize of the box does.
cv::Matx23d turned_crop_transform(const cv::Rect& box, float degrees);
// A tracked face's cut stays where it was while the one placed from its latest points would move by
// at most kHeldCutShift pixels, change its side by at most kHeldCutGrowth (the cut is 1.5 times the
// points' span: a pixel of the span can change it by two) and turn by at most kHeldCutRoll degrees
// (and turns neither on nor off).
constexpr int kHeldCutShift = 1;
constexpr int kHeldCutGrowth = 2;
constexpr float kHeldCutRoll = 0.5f;
// Whether the held cut (on the frame, if only in part) stays in place of the newly placed one.
bool holds_cut(const cv::Rect& held, float held_roll, const cv::Rect& placed, float placed_roll, const cv::Rect& frame);
// The roll of the line from the centre of the eye of rows 36-41 to that of rows 42-47 (left to right
// in the picture for an upright face), in degrees, positive when it runs down to the right (y down).
float eye_line_roll(const cv::Mat& points);
// Points (column 2 the uncertainty) whose uncertainty exceeds mean + multiplier x deviation.
int count_high_uncertainty(const cv::Mat& points, const std::vector<double>& mean, const std::vector<double>& deviation,
                           float multiplier);
// A point counts for a region when 0 <= occlusion <= threshold.
inline bool counts_for_region(float occlusion, float threshold) { return occlusion >= 0.0f && occlusion <= threshold; }
// A point's occlusion score with the frame's edges taken into account: a point outside the frame
// (x or y below 0, or at or past the width or height) is fully hidden, score at least 1.
inline float occlusion_in_frame(float occlusion, float x, float y, const cv::Size& frame) {
    const bool inside =
        x >= 0.0f && y >= 0.0f && x < static_cast<float>(frame.width) && y < static_cast<float>(frame.height);
    return inside || occlusion >= 1.0f ? occlusion : 1.0f;
}
// Per-point visibility: visible unless the occlusion score exceeds the threshold.
inline bool point_visible(float occlusion, float threshold) { return !(occlusion > threshold); }

struct RegionFlags {
    bool left_eye = false;
    bool right_eye = false;
    bool upper_lip = false;
    bool lower_lip = false;
    bool nose_bridge = false;
    bool nostrils = false;
    bool mouth() const { return upper_lip && lower_lip; }
    bool nose() const { return nose_bridge && nostrils; }
};
// Column 3 of the points matrix holds the occlusion scores.
RegionFlags region_flags(const cv::Mat& points, float threshold);

// The 68 rows without the inner mouth corners 60 and 64 (columns 0 and 1).
cv::Mat to_66(const cv::Mat& points68);

// One decimal number per landmark, read until extraction fails; one CR and one LF are skipped after
// each number. Returns false unless exactly `expected` numbers were read.
bool parse_uncertainty_table(const std::string& text, std::vector<double>& table, size_t expected = kLandmarks);
}  // namespace facetrack

// The tracking machinery: a worker thread tracks each image handed in; the network step is left to
// the concrete tracker.
class KVFaceTrackNet {
public:
    KVFaceTrackNet();
    virtual ~KVFaceTrackNet();
    KVFaceTrackNet(const KVFaceTrackNet&) = delete;
    KVFaceTrackNet& operator=(const KVFaceTrackNet&) = delete;

    virtual int init() = 0;
    // One network step on the current frame; 0 when the frame was tracked.
    virtual int track() = 0;
    virtual void print_model_info() = 0;

    void reset();
    int set_points(const std::vector<float>& x, const std::vector<float>& y);
    void set_track_bounding_box(bool on) { track_bbox_ = on; }
    void set_min_face_diagonal(std::uint16_t pixels) { min_face_diagonal_ = pixels; }
    void set_bbox_enlarge_perc(std::uint16_t percent) { enlarge_percent_ = percent; }
    void set_sigma_multiplier(float m) { sigma_multiplier_ = m; }
    void set_thresh_num_pts_with_high_uncert(std::uint16_t n) { thresh_high_uncertainty_ = n; }
    void set_nthreads(std::uint16_t n) { nthreads_ = n; }
    void set_face_coordinates(int x, int y, int width, int height) { face_box_ = cv::Rect(x, y, width, height); }
    // A face whose previous points' eye line rolls by more than this many degrees is cut level for the
    // network (the crop turned by that roll); 180 or more keeps every cut upright. A new track's first
    // frame has no previous points: it is read on the upright cut of the box handed in, and read again
    // on the levelled cut when those points roll past the limit.
    void set_level_roll(float degrees) { level_roll_ = degrees; }

    // Hands a frame (shared, not copied) to the worker.
    void set_image(const cv::Mat& frame);
    // Waits for the worker's result of the last frame and appends it to the records; returns at once
    // when no frame is pending (nothing handed in, or no worker because init failed).
    void get_predictions(KVFacePoints& points, KVFaceOrientation& orientation, KVFacePosition& position);
    void overlay(cv::Mat& canvas);
    void overlay();
    int get_num_landmarks() const { return points_.rows; }
    int point_localisation_test(const cv::Mat& face, const std::string& points_path, const std::string& scores_path);

protected:
    void start_worker();
    void stop_worker();
    // Network input from the crop (or the override image); false for an empty crop.
    bool prepare_frame_input();
    void fill_tensor(const cv::Mat& source);
    // Rows of the points matrix from the three outputs (uncertainty and occlusion may be null).
    bool map_outputs(const float* positions, const float* log_uncertainty, const float* occlusion);
    void resolve_head_pose();
    void update_region_flags();
    int load_uncertainty_table(const EncryptedModel& model, std::vector<double>& table);
    bool visible(int i) const;

    std::string tag_ = "KV.FaceTrackNet";
    std::uint16_t nthreads_ = 0;
    size_t noutputs_ = 0;
    bool track_bbox_ = true;
    bool box_from_caller_ = true;
    bool tracking_valid_ = false;
    bool seeded_ = false;  // set_points since the last track: the seed places the next crop

    cv::Rect net_box_;
    float crop_roll_ = 0.0f;  // degrees the current crop is turned by about net_box_'s centre
    cv::Rect held_box_;       // the cut of the track's last valid frame, and its turn
    float held_roll_ = 0.0f;
    int placed_cuts_ = 0;  // frames in a row this track was read on a cut placed from its points
    // 3 degrees: the measured setting (at 0 a level face's small tilt turns its cut and reads worse).
    float level_roll_ = 3.0f;
    cv::Mat crop_;
    cv::Mat turned_;    // the turned cut's own pixels (crop_ is otherwise a view into the frame)
    cv::Mat edge_cut_;  // the pixels of a cut that reaches past the frame's edge
    cv::Mat bgr_;
    cv::Mat resized_;
    std::vector<float> tensor_;

    std::vector<double> uncertainty_mean_;
    std::vector<double> uncertainty_deviation_;
    float sigma_multiplier_ = 4.0f;
    float occlusion_threshold_ = 0.7f;
    std::uint16_t thresh_high_uncertainty_ = 52;
    cv::Mat override_image_;

    cv::Mat points_;    // 68 x 4 float: x, y, uncertainty, occlusion
    cv::Mat points66_;  // 66 x 2 float

    KV::PoseEstimation fit_;
    std::array<float, 7> pose_params_{};
    std::array<float, 198> fitted_shape_{};
    float head_x_ = 0, head_y_ = 0, head_z_ = 0;
    float yaw_ = 0, pitch_ = 0, roll_ = 0;
    float fit_yaw_ = 0, fit_pitch_ = 0, fit_roll_ = 0;
    bool orientation_valid_ = false;
    bool position_valid_ = false;
    PoseEstimationV3 head_pose_;
    bool head_pose_bound_ = false;

    cv::Rect face_box_{0, 0, 0, 0};
    cv::Mat frame_;
    std::uint16_t min_face_diagonal_ = 0;
    std::uint16_t enlarge_percent_ = 40;
    facetrack::RegionFlags regions_;

    bool running_ = false;
    bool new_image_ = false;
    bool result_ready_ = false;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable condition_;

private:
    void worker_loop();
    friend class KVFaceTrackNetTestAccess;
};

// The tracker of the system: the landmark network (planar RGB, ImageNet-normalised 1 x 3 x 224 x 224
// in; positions, log-uncertainties and occlusion scores out) with its two uncertainty tables.
class KVFaceTrackNetMobileNetNIR : public KVFaceTrackNet {
public:
    KVFaceTrackNetMobileNetNIR();
    ~KVFaceTrackNetMobileNetNIR() override;

    int init() override;
    int track() override;
    void print_model_info() override;

private:
    // Readings on a levelled cut a new track of a rolled face may take after its upright one (a face
    // turned by 30 degrees settles in two or three, one turned by 45 needs up to five).
    static constexpr int kLevelPasses = 5;
    // One network pass on the net box (turned by crop_roll_) into the points matrix; uncertain is the
    // number of points with high uncertainty. Non-zero when there was no input or the network failed.
    int read_points(int& uncertain);

    std::unique_ptr<KVONNXAPI> net_;
    friend class KVFaceTrackNetTestAccess;
};

}  // namespace tvk
