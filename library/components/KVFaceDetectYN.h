#pragma once

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "runtime/KVResourceAPI.h"

namespace tvk {

// The YuNet face detector: runs the embedded network on an image of the
// configured input size and returns one row of 15 values per face, best first:
// box x, y, width, height, then five landmarks as x, y pairs (right eye, left
// eye, nose tip, right and left mouth corner), then the score; all in pixels
// of the input image.
//
// The network accepts any height and width that are multiples of 32, so the
// input is padded with zeros at the right and bottom; boxes are decoded from
// the anchor-free outputs at strides 8, 16 and 32 and thinned out with
// non-maximum suppression.
//
// Polymorphic so that the rules built on top of it can be exercised with
// scripted detections.
class KVFaceDetectorYN {
public:
    virtual ~KVFaceDetectorYN() = default;

    virtual void setInputSize(const cv::Size& input_size) = 0;
    virtual cv::Size getInputSize() const = 0;
    virtual void setScoreThreshold(float score_threshold) = 0;
    virtual float getScoreThreshold() const = 0;
    virtual void setNMSThreshold(float nms_threshold) = 0;
    virtual float getNMSThreshold() const = 0;
    virtual void setTopK(int top_k) = 0;
    virtual int getTopK() const = 0;

    // image: 8-bit BGR of exactly the input size. faces: N x 15 single-precision
    // rows (no rows when nothing is found). 0 on success, 1 on failure.
    virtual int detect(const cv::Mat& image, cv::Mat& faces) = 0;

    // Scales an 8-bit BGR frame of any size bilinearly to the input size, keeps
    // that copy in working, and detects on it: the same as resizeBilinear
    // followed by detect(working, faces).
    virtual int detectScaled(const cv::Mat& frame, cv::Mat& working, cv::Mat& faces) {
        resizeBilinear(frame, working, getInputSize());
        return detect(working, faces);
    }

    // Bilinear resize. Reading a large frame is what costs, and several cores
    // read it faster than one: when the frame's height is a whole multiple of
    // the target height (1280 x 720 to 320 x 180, 640 x 480 to 320 x 240, ...)
    // every band of output rows depends only on its own band of input rows, so
    // the bands are resized in parallel with exactly the result of one call.
    static void resizeBilinear(const cv::Mat& frame, cv::Mat& out, const cv::Size& size);

    // Opens the network from the embedded, encrypted model: the model is
    // decrypted in memory, handed to the shared session pool and wiped; it is
    // never written anywhere. nthreads is the network's intra-op thread count
    // (0 means 1). Null on failure (the reason is logged).
    static std::shared_ptr<KVFaceDetectorYN> create(const EncryptedModel& model, const cv::Size& input_size,
                                                    float score_threshold = 0.6f, float nms_threshold = 0.3f,
                                                    int top_k = 5000, std::uint16_t nthreads = 1);

    // Width or height rounded up to the next multiple of 32 (the network's stride).
    static int paddedExtent(int extent) { return (extent + 31) / 32 * 32; }
};

}  // namespace tvk
