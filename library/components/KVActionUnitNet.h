#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "components/KVActionUnitNetRecords.h"
#include "runtime/KVONNXAPI.h"
#include "runtime/KVResourceAPI.h"

namespace tvk {

// Similarity fit of two n x 2 float point sets (rows are points): X is approximated by s·Y·T + t,
// T a 2 x 2 matrix (possibly a reflection), t a 1 x 2 row. Returns 0, or 1 (outputs untouched) when
// the sets differ in shape, hold fewer than two points, or either set has all its points in one
// place or a non-finite coordinate, so that no scale can be fitted.
int procrustes_impl(const cv::Mat& X, const cv::Mat& Y, cv::Mat& T, cv::Mat& t, float& s);

// Fifteen facial action-unit intensities (0 to 5) of one face: the face is aligned by a similarity
// fitted on the nose tip and the outer eye corners, a fixed window of the aligned face becomes a
// 3 x 128 x 128 tensor and the action-unit network reads it.
class KVActionUnitNet {
public:
    static constexpr int kClasses = 15;
    static constexpr int kInputSide = 128;
    static constexpr size_t kInputSize = 3 * kInputSide * kInputSide;  // 49,152 floats
    static constexpr size_t kMinOutputs = 18;
    static constexpr int kWindowOrigin = 24;
    static constexpr int kWindowSide = 208;

    KVActionUnitNet();
    ~KVActionUnitNet();
    KVActionUnitNet(const KVActionUnitNet&) = delete;
    KVActionUnitNet& operator=(const KVActionUnitNet&) = delete;

    // Binds the embedded action-unit network (or the given one); the network must take 49,152 floats
    // and give at least 18. Returns the runtime's code, or 1 for a network of another shape.
    int init();
    int init(const EncryptedModel& model);
    void set_nthreads(std::uint16_t n) { net_->set_nthreads(n); }
    void print_model_info() { net_->print_model_info(); }
    void get_classes(std::vector<std::string>& names) const;

    // An N x 2 float matrix of face points (the tracker's 66-point set).
    void set_face_points(const cv::Mat& points);
    // Marks the points handed over as unusable, so that the next run refuses instead of reading them.
    void refuse_face_points();
    // A view of the caller's 3-channel BGR frame; it stays valid until run returns.
    void set_image(const cv::Mat& frame);
    int run();
    void get_predictions(KVActionUnitPredictions& out) const;
    void reset() {}
    void overlay(cv::Mat& image) const;

    // The steps of run, reachable for tests. im_transform fills the whole aligned square; with a
    // side, only its top-left side x side corner (the same pixels: every aligned pixel depends on
    // its own place alone).
    int im_transform(cv::Mat& aligned);
    int im_transform(cv::Mat& aligned, int side);
    int extract_road_volume_features();
    const std::vector<float>& input_tensor() const { return input_; }
    bool valid() const { return valid_; }
    // The points the face is aligned on (nose tip, outer eye corners): a face whose anchors are not
    // all inside the frame gets no action units.
    static constexpr std::array<std::uint16_t, 3> kAnchors{30, 36, 45};
    static bool anchors_in_frame(const std::vector<float>& x68, const std::vector<float>& y68, const cv::Size& frame);

private:
    void adjust_predictions();

    std::string tag_ = "KV.ActionUnitNet";
    std::unique_ptr<KVONNXAPI> net_;
    bool initialised_ = false;
    std::uint16_t aligned_side_ = 256;
    bool valid_ = false;
    cv::Mat reference_points_;  // 3 x 2: where the anchors land in the aligned image
    std::array<std::uint16_t, 3> anchors_ = kAnchors;
    cv::Mat selected_points_;  // 3 x 2
    std::vector<std::string> classes_;
    std::vector<float> values_;
    std::vector<float> unclamped_values_;
    cv::Mat face_points_;
    bool points_refused_ = false;
    cv::Mat frame_;
    std::vector<float> input_;  // 3 planes of 128 x 128, stacked
    // The steps' images, kept from frame to frame (their sizes do not change).
    cv::Mat aligned_, scaled_, resized_;
};

}  // namespace tvk
