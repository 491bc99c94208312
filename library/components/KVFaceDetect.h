#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "components/KVFaceDetectRecords.h"
#include "components/KVFaceDetectYN.h"

namespace tvk {

// Finds faces in a frame. Detection runs on a copy scaled to a width of 320
// pixels; the boxes are scaled back to the frame, cut to the maximum number of
// faces, and one of them is chosen as the main face.
class KVFaceDetect {
public:
    virtual ~KVFaceDetect() = default;
    virtual int init() = 0;
    // Returns 1 when the chosen main box does not lie inside the frame, else 0.
    // main_box keeps its value when nothing is found.
    virtual int detect(const cv::Mat& frame, KVBoundingBox& main_box, std::vector<KVBoundingBox>& boxes) = 0;

    void set_nthreads(const std::uint16_t& n) { nthreads = n; }
    std::uint16_t get_nthreads() const { return nthreads; }
    void set_largest_face_enabled(bool enabled) { largest_face = enabled; }
    bool get_largest_face_enabled() const { return largest_face; }
    void set_maximum_number_faces(int n) { max_faces = n; }
    int get_maximum_number_faces() const { return max_faces; }

    // 1 when the box is not inside the frame: it must end at least one pixel
    // before the right and bottom edges.
    static int verify_bb(const cv::Mat& frame, const KVBoundingBox& box);
    // In largest-face mode the box of largest area (the first one on ties),
    // otherwise the first box; main_box is left alone when there are none.
    void pickLargestFace(const std::vector<KVBoundingBox>& list, KVBoundingBox& main_box) const;

    void reset();
    // Draws the last main box and boxes on the last frame given to detect (the
    // caller's pixels, which must still be alive).
    void overlay();

    const KVBoundingBox& get_main_box() const { return main_box; }
    const std::vector<KVBoundingBox>& get_boxes() const { return boxes; }
    const cv::Mat& get_resized_frame() const { return resized_frame; }

    // Width of the working copy every detection runs on.
    static constexpr int kWorkingWidth = 320;
    // Height of the working copy for a frame of the given size; 0 when the
    // frame is so wide that nothing would be left.
    static int workingHeight(int columns, int rows);

protected:
    const char* tag = "KV.FaceDetect";
    cv::Mat last_frame;
    KVBoundingBox main_box;
    std::vector<KVBoundingBox> boxes;
    int max_faces = 5;
    cv::Mat resized_frame;
    std::uint16_t nthreads = 0;
    bool largest_face = true;
};

// The YuNet detector.
class KVFaceDetectorYuNet : public KVFaceDetect {
public:
    KVFaceDetectorYuNet() = default;
    // Uses the given network instead of opening the embedded one (init then
    // keeps it).
    explicit KVFaceDetectorYuNet(std::shared_ptr<KVFaceDetectorYN> network) : detector(std::move(network)) {}

    int init() override;
    int detect(const cv::Mat& frame, KVBoundingBox& main_box, std::vector<KVBoundingBox>& boxes) override;

private:
    std::shared_ptr<KVFaceDetectorYN> detector;
};

}  // namespace tvk
