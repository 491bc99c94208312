#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "components/KVGazeNetRecords.h"
#include "runtime/KVResourceAPI.h"

namespace tvk {

class KVONNXAPI;

// The arithmetic of gaze: the eye region of six eye points, the network's eye image, the
// conversion between gaze vectors and angles, and the five-frame moving mean of the vector.
class GazeProcess {
public:
    static constexpr int kImageWidth = 200;
    static constexpr int kImageHeight = 120;
    static constexpr int kRingSize = 5;
    // Per channel, in the frame's order (blue, green, red).
    static constexpr std::array<float, 3> kMeans{0.485f, 0.456f, 0.406f};
    static constexpr std::array<float, 3> kScales{4.38596491f, 4.46428558f, 4.44444456f};

    // Region (x, y, width, height) and centre of six eye points (6 x 2 floats): the points' box
    // widened 1.8 times around a centre shifted towards the brow.
    static void getEyeRegion(const cv::Mat& eye_points, cv::Rect& region, cv::Point& centre);
    // Intermediate images of normaliseEyeImage, kept by a caller that normalises frame after frame.
    struct EyeImageBuffers {
        cv::Mat resized, scaled;
        cv::Mat planes[3];
    };
    // The crop resized to 200 x 120, scaled to [0, 1], normalised per channel and stacked planar:
    // a 3 x 24000 float matrix (blue, green, red rows).
    static void normaliseEyeImage(const cv::Mat& crop, cv::Mat& tensor);
    static void normaliseEyeImage(const cv::Mat& crop, cv::Mat& tensor, EyeImageBuffers& buffers);
    // One eye as the network reads it: a 100 x 120 BGR crop centred between the eye's corners
    // (corner_a, corner_b), kCornersAcrossEye corner distances wide with square pixels, its rows
    // along `roll` (radians, the angle of the line through the eyes' outer corners in the frame,
    // clockwise on screen) so that the eye lies level. Pixels beyond the frame repeat its edge; an
    // eye larger than the crop is averaged down.
    static void levelledEyeImage(const cv::Mat& frame, const cv::Point2f& corner_a, const cv::Point2f& corner_b,
                                 double roll, cv::Mat& crop);
    // The frame pixels levelledEyeImage reads for these corners and roll, edge pixels included
    // (beyond the frame it reads them); empty when the corners or the roll are not numbers.
    static cv::Rect levelledEyeSource(const cv::Size& frame, const cv::Point2f& corner_a, const cv::Point2f& corner_b,
                                      double roll);
    // The network's eye image, 200 x 120: the levelled crop of the eye for the network's left eye
    // (the eye on the image's left) in the left half, the one for its right eye in the right half.
    // With one eye open the same eye fills both halves.
    static void pairedEyeImage(const cv::Mat& frame, const cv::Point2f& left_a, const cv::Point2f& left_b,
                               const cv::Point2f& right_a, const cv::Point2f& right_b, double roll, cv::Mat& image);
    // A gaze vector read on levelled eyes, turned back into the frame's axes.
    static cv::Vec3f unlevel(const cv::Vec3f& v, double roll);
    static constexpr int kEyeWidth = kImageWidth / 2;
    static constexpr double kCornersAcrossEye = 1.8;
    // Angles in degrees (yaw, pitch) to a unit vector and back. The vector's x points towards the
    // image's right, y up and z away from the camera (a gaze into the lens is (0, 0, -1)); a gaze
    // towards the image's right or up has a negative yaw or pitch.
    static cv::Vec3f vectorFromAngles(float yaw, float pitch);
    static cv::Vec2f anglesFromVector(const cv::Vec3f& v);

    // Adds v to the ring and returns the mean of the vectors it holds (1 to 5).
    cv::Vec3f addToMovingAverage(const cv::Vec3f& v);
    void resetMovingAverage();
    int movingAverageCount() const { return count_; }

private:
    std::array<cv::Vec3f, kRingSize> ring_{};
    int position_ = 0;
    int count_ = 0;
};

// Gaze of one face: the network on the eyes' crops and the head angles, or the head's own direction
// when the head is turned too far or both eyes are closed. With both eyes open the network reads
// both (as it was made to); the chosen eye (left eye used) places the eye region and the overlay.
class KVGazeNet {
public:
    static constexpr int kMinimumPoints = 48;  // the eyes are points 36-47

    KVGazeNet();
    ~KVGazeNet();
    KVGazeNet(const KVGazeNet&) = delete;
    KVGazeNet& operator=(const KVGazeNet&) = delete;

    void set_nthreads(std::uint16_t n);
    // Binds the network: the runtime's code.
    int bind(const EncryptedModel& model);
    // 0 when the bound network takes a 1 x 3 x 120 x 200 eye image and two head angles and gives at
    // least three values; 1 (logged) otherwise.
    int check_interface();
    void print_model_info();

    // points: N x 2 floats, N >= 48.
    void set_face_points(const cv::Mat& points, bool left_eye_visible, bool right_eye_visible);
    // A view of a 3-channel BGR frame (not copied); an empty Mat drops the frame.
    void set_image(const cv::Mat& frame);
    // Degrees: positive yaw turns the face towards the image's right, positive pitch turns it down.
    void set_head_angles(float yaw, float pitch);
    void set_eye_closure(float au45) { eye_closure_ = au45; }
    void set_head_angle_limits(float yaw, float pitch);
    void set_eye_closed_threshold(float opening, float au45_level);

    int run();
    // The network ahead of run(), on the inputs set for it, while the eye-closure unit is still
    // unknown: for the eyes that run() reads when the eyes are not closing. run() takes this output
    // instead of running the network again when it reads the same eyes on the same pixels and head
    // angles (run() then gives exactly what it would have computed itself); otherwise it is
    // dropped. Changes nothing that run() or the results read.
    void prefetch();
    void get_predictions(KVGazePredictions& out) const;
    void reset() { process_.resetMovingAverage(); }
    void overlay(cv::Mat& canvas) const;
    void overlay();

    // State, for the facade and tests.
    bool valid() const { return valid_; }
    bool left_eye_open() const { return left_open_; }
    bool right_eye_open() const { return right_open_; }
    const cv::Rect& eye_region() const { return eye_region_; }
    const cv::Point& eye_centre() const { return eye_centre_; }
    const cv::Mat& eye_tensor() const { return eye_tensor_; }
    // Whether the last network run read both eyes (otherwise the chosen eye in both halves).
    bool both_eyes_read() const { return both_read_; }
    // What the network gave on the last run, before the eye's roll was undone.
    const cv::Vec3f& network_vector() const { return network_vector_; }
    int moving_average_count() const { return process_.movingAverageCount(); }

private:
    void update_eye_state();
    // The eyes' open flags for a given closure state.
    void eye_openness(bool not_closing, bool& left_open, bool& right_open) const;
    bool region_inside_frame(const cv::Rect& r) const;
    // The network on an eye image and the head angles (kept until the run returns); failures are
    // logged when report is set.
    int infer(cv::Mat& tensor, std::array<float, 2>& head, cv::Vec3f& out, bool report = true);
    // The corners an eye image is cut along (see cut_eyes) and the roll it is levelled by.
    struct EyeCut {
        cv::Point2f left_a, left_b, right_a, right_b;
        double roll = 0;
        bool operator==(const EyeCut& o) const {
            return left_a == o.left_a && left_b == o.left_b && right_a == o.right_a && right_b == o.right_b &&
                   roll == o.roll;
        }
    };
    EyeCut eye_cut(bool left, bool both) const;
    // Whether prefetch's eye image is the one run would cut now: the same corners and roll on a frame
    // of the same size whose pixels under the cut are those prefetch read.
    bool prefetched_cut_holds(const EyeCut& cut) const;
    // The prefetched output, when it was computed on the same eye, eye image and head angles.
    bool take_prefetched(bool left, const cv::Rect& region, const EyeCut& cut, float pitch, float yaw);
    void compute_eye_region(bool left);
    // Whether the network reads both eyes: both open and the other eye's region inside the frame.
    bool reads_both(bool left, bool left_open, bool right_open) const;
    // The network's eye image (GazeProcess::pairedEyeImage) along a cut: both eyes, or the chosen
    // one twice.
    void cut_eyes(const EyeCut& cut, cv::Mat& crop) const;
    double distance(int i, int j) const;

    const char* tag_ = "KV.GazeNet";
    std::uint16_t nthreads_ = 0;
    std::unique_ptr<KVONNXAPI> net_;
    GazeProcess process_;

    cv::Mat points_;  // N x 2 floats
    bool left_visible_ = true, right_visible_ = true;
    cv::Mat frame_;        // view of the caller's frame
    cv::Mat head_angles_;  // 1 x 2 floats (pitch, yaw)

    float pitch_limit_ = 15.0f, yaw_limit_ = 35.0f;
    float opening_threshold_ = 0.08f, closure_level_ = 4.5f;
    float eye_closure_ = 0.0f;
    float eye_choice_threshold_ = 5.0f;

    bool left_open_ = true, right_open_ = true, left_used_ = true, fallback_ = false, valid_ = false;
    bool both_read_ = false;
    cv::Rect eye_region_;
    cv::Point eye_centre_;
    cv::Mat eye_crop_;     // 120 x 200 BGR, the levelled eyes
    cv::Mat eye_tensor_;   // 3 x 24000 floats
    double eye_roll_ = 0;  // radians
    GazeProcess::EyeImageBuffers eye_buffers_;
    std::array<float, 2> head_input_{};

    // What prefetch computed and on what.
    bool prefetched_ = false, prefetch_left_ = true;
    cv::Rect prefetch_region_;
    cv::Mat prefetch_crop_, prefetch_tensor_;
    // The cut prefetch made, the frame's size and a copy of the frame pixels each eye's cut read.
    EyeCut prefetch_cut_;
    cv::Size prefetch_frame_size_;
    std::array<cv::Rect, 2> prefetch_source_{};
    std::array<cv::Mat, 2> prefetch_pixels_;
    std::array<float, 2> prefetch_head_{};
    cv::Vec3f prefetch_vector_{0, 0, 0};

    cv::Vec3f network_vector_{0, 0, 0}, vector_{0, 0, 0}, mean_vector_{0, 0, 0};
    float yaw_ = 0, pitch_ = 0, mean_yaw_ = 0, mean_pitch_ = 0;
};

}  // namespace tvk
