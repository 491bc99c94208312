/*
 * Runs the YuNet network on an image and returns one row of 15 floats per face: box, five
 * landmarks and score. create opens the model, looks up its outputs and sets the input size;
 * detection then fills blob_ in parallel bands of rows, runs the network and decodes its three
 * grids, ending with non-maximum suppression. Input and scratch buffers are members reused from
 * call to call, so one object can serve only one detection at a time.
 */
#include "components/KVFaceDetectYN.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/KVLog.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {
namespace {

constexpr const char* kTag = "KV.FaceDetectorYN";
// Cell sizes of the three output grids in input pixels; the position here is the second index of
// outputs_.
constexpr std::array<int, 3> kStrides = {8, 16, 32};
// Four box values, ten landmark coordinates and the score.
constexpr int kColumns = 15;

// Row bands of the parallel resize and input filling.
constexpr int kBands = 8;
constexpr size_t kBandsFrom = 1u << 18;  // pixels of the frame; smaller frames are quicker in one piece

// The whole factor between the frame's height and the target height when the
// resize may run in bands, else 0.
int bandFactor(const cv::Mat& frame, const cv::Size& size) {
    // At least eight output rows give every band a row. The size limit is 262144 pixels: 640 x 480
    // may be split, 640 x 360 is not.
    if (size.height < kBands || frame.total() < kBandsFrom) return 0;
    const int factor = frame.rows / size.height;
    // Only a whole factor lets each band start on a source row: 720 rows to 180 give 4.
    return factor >= 2 && frame.rows % size.height == 0 ? factor : 0;
}

// Output rows [y0, y1) of the band b.
std::pair<int, int> band(int rows, int b) { return {rows * b / kBands, rows * (b + 1) / kBands}; }

// Bands give the same rows as one resize of the frame. Output row y samples at source row (y +
// 0.5) * factor - 0.5, so with factor 4 row 0 lies at 1.5, between rows 1 and 2 of its own block,
// and no band needs a neighbour's rows.
void resizeBand(const cv::Mat& frame, cv::Mat& out, int factor, int y0, int y1) {
    // A view with the final size and type, so cv::resize writes straight into out; out must
    // therefore be allocated beforehand.
    cv::Mat dst = out.rowRange(y0, y1);
    cv::resize(frame.rowRange(y0 * factor, y1 * factor), dst, dst.size(), 0, 0, cv::INTER_LINEAR);
}

// The detector behind create. open has to succeed before the input size is set, and images must
// then match that size.
class KVFaceDetectorYNImpl final : public KVFaceDetectorYN {
public:
    KVFaceDetectorYNImpl(float score_threshold, float nms_threshold, int top_k)
        : score_threshold_(score_threshold), nms_threshold_(nms_threshold), top_k_(top_k) {}

    bool open(const EncryptedModel& model, std::uint16_t nthreads) {
        net_.set_nthreads(nthreads == 0 ? 1 : nthreads);
        if (net_.init(model) != 0) return false;
        size_t ninputs = 0, noutputs = 0;
        if (net_.get_ninputs(ninputs) != 0 || net_.get_noutputs(noutputs) != 0) return false;
        if (ninputs != 1) {
            KV_ERROR(kTag, "UNEXPECTED NUMBER OF MODEL INPUTS (%zu)", ninputs);
            return false;
        }
        // Outputs are found by name so that their order in the file does not matter.
        const std::array<const char*, 4> kinds = {"cls", "obj", "bbox", "kps"};
        // -1 marks an output not found yet; the zeros from initialisation would pass for a valid
        // index.
        for (auto& row : outputs_) row.fill(-1);
        for (unsigned i = 0; i < noutputs; ++i) {
            std::string name;
            if (net_.get_output_tensor_name(i, name) != 0) return false;
            for (size_t k = 0; k < kinds.size(); ++k) {
                for (size_t s = 0; s < kStrides.size(); ++s) {
                    // "bbox_16", for example, lands in outputs_[2][1]; other names are ignored.
                    if (name == std::string(kinds[k]) + "_" + std::to_string(kStrides[s])) outputs_[k][s] = int(i);
                }
            }
        }
        for (size_t k = 0; k < kinds.size(); ++k) {
            for (size_t s = 0; s < kStrides.size(); ++s) {
                // decode uses these indices unchecked, so a single missing output makes opening
                // fail.
                if (outputs_[k][s] < 0) {
                    KV_ERROR(kTag, "MODEL OUTPUT %s_%d MISSING", kinds[k], kStrides[s]);
                    return false;
                }
            }
        }
        return true;
    }

    void setInputSize(const cv::Size& input_size) override {
        // Frames of an unchanged size keep the buffer and the network's shape.
        if (input_size == input_size_ && !blob_.empty()) return;
        input_size_ = input_size;
        padded_ = cv::Size(paddedExtent(std::max(input_size.width, 0)), paddedExtent(std::max(input_size.height, 0)));
        // The padding stays zero: detect only ever writes the image area.
        blob_.assign(size_t(3) * size_t(padded_.area()), 0.0f);
        if (padded_.area() > 0) {
            net_.override_input_tensor_shape(0, {1u, 3u, unsigned(padded_.height), unsigned(padded_.width)});
        }
    }
    cv::Size getInputSize() const override { return input_size_; }
    void setScoreThreshold(float t) override { score_threshold_ = t; }
    float getScoreThreshold() const override { return score_threshold_; }
    void setNMSThreshold(float t) override { nms_threshold_ = t; }
    float getNMSThreshold() const override { return nms_threshold_; }
    void setTopK(int k) override { top_k_ = k; }
    int getTopK() const override { return top_k_; }

    int detect(const cv::Mat& image, cv::Mat& faces) override {
        // Released first, so that a failure or an image without faces leaves no old rows behind.
        faces.release();
        if (!acceptable(image)) return 1;
        cv::parallel_for_(cv::Range(0, kBands), [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b) {
                // Bands meet without overlapping, so threads write separate rows: 180 rows split
                // into 0-22, 22-45 and so on up to 157-180, each end exclusive.
                const auto [y0, y1] = band(input_size_.height, b);
                fillRows(image, y0, y1);
            }
        });
        return infer(faces);
    }

    int detectScaled(const cv::Mat& frame, cv::Mat& working, cv::Mat& faces) override {
        // Whatever cannot run in bands, including frames that are not 8-bit with three channels,
        // takes the base class's route.
        const int factor = frame.type() == CV_8UC3 ? bandFactor(frame, input_size_) : 0;
        if (factor == 0 || padded_.area() == 0) return KVFaceDetectorYN::detectScaled(frame, working, faces);
        faces.release();
        // Each band is scaled and goes into the network's input while it is still in the cache.
        working.create(input_size_, CV_8UC3);
        // working is allocated before the threads start, as all of them write into it.
        cv::parallel_for_(cv::Range(0, kBands), [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b) {
                const auto [y0, y1] = band(input_size_.height, b);
                resizeBand(frame, working, factor, y0, y1);
                fillRows(working, y0, y1);
            }
        });
        return infer(faces);
    }

private:
    bool acceptable(const cv::Mat& image) const {
        if (image.empty() || image.type() != CV_8UC3 || image.size() != input_size_ || padded_.area() == 0) {
            KV_ERROR(kTag, "INPUT IMAGE MUST BE 8-BIT BGR OF THE INPUT SIZE %d x %d", input_size_.width,
                     input_size_.height);
            return false;
        }
        return true;
    }

    // Rows [y0, y1) of the image into the network's input: planar BGR, 0-255,
    // the image in the top-left corner of the padded planes.
    void fillRows(const cv::Mat& image, int y0, int y1) {
        // With fewer than eight rows some bands are empty: for height 4, band 0 runs from 0 to 0.
        if (y1 <= y0) return;
        cv::Mat planes[3];
        cv::split(image.rowRange(y0, y1), planes);
        const size_t plane = size_t(padded_.area());
        const cv::Rect rows(0, y0, input_size_.width, y1 - y0);
        for (int c = 0; c < 3; ++c) {
            cv::Mat target(padded_, CV_32F, blob_.data() + size_t(c) * plane);
            cv::Mat roi = target(rows);
            // The region already has the right size and type, so convertTo writes into blob_
            // itself instead of allocating.
            planes[c].convertTo(roi, CV_32F);
        }
    }

    int infer(cv::Mat& faces) {
        if (net_.set_input_tensor(0, blob_.data()) != 0 || net_.run() != 0) return 1;
        return decode(faces);
    }

    // Every grid cell proposes one face. Those reaching the score threshold are collected from all
    // three strides and suppressed together, so a face found at two strides is reported once if
    // its boxes overlap enough.
    int decode(cv::Mat& faces) {
        candidates_.clear();
        rects_.clear();
        scores_.clear();
        for (size_t s = 0; s < kStrides.size(); ++s) {
            const int stride = kStrides[s];
            const int cols = padded_.width / stride;
            const int rows = padded_.height / stride;
            float *cls = nullptr, *obj = nullptr, *bbox = nullptr, *kps = nullptr;
            if (net_.get_output_tensor(unsigned(outputs_[0][s]), cls) != 0 ||
                net_.get_output_tensor(unsigned(outputs_[1][s]), obj) != 0 ||
                net_.get_output_tensor(unsigned(outputs_[2][s]), bbox) != 0 ||
                net_.get_output_tensor(unsigned(outputs_[3][s]), kps) != 0) {
                return 1;
            }
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    // Cells are stored row by row: with 40 columns, row 2 and column 3 give 83,
                    // whose box starts at float 332 and landmarks at 830.
                    const size_t i = size_t(r) * size_t(cols) + size_t(c);
                    // The geometric mean of both outputs: 0.81 and 0.64 give 0.72. Clamping first
                    // keeps the root's argument from going negative.
                    const float score = std::sqrt(std::clamp(cls[i], 0.0f, 1.0f) * std::clamp(obj[i], 0.0f, 1.0f));
                    if (score < score_threshold_) continue;
                    const float* b = bbox + 4 * i;
                    const float* k = kps + 10 * i;
                    std::array<float, kColumns> row;
                    // Centre offsets are in cells and sizes are logarithms of cells. At stride 8,
                    // column 10 with offset 0.5 gives a centre of 84; a size value of 0 gives
                    // width 8, so the left edge is 80.
                    const float cx = (float(c) + b[0]) * float(stride);
                    const float cy = (float(r) + b[1]) * float(stride);
                    const float w = std::exp(b[2]) * float(stride);
                    const float h = std::exp(b[3]) * float(stride);
                    row[0] = cx - w / 2.0f;
                    row[1] = cy - h / 2.0f;
                    row[2] = w;
                    row[3] = h;
                    for (int p = 0; p < 5; ++p) {
                        // Landmarks use the same cell offsets and fill columns 4 to 13 as x, y
                        // pairs.
                        row[4 + 2 * p] = (float(c) + k[2 * p]) * float(stride);
                        row[5 + 2 * p] = (float(r) + k[2 * p + 1]) * float(stride);
                    }
                    row[14] = score;
                    candidates_.push_back(row);
                    rects_.emplace_back(row[0], row[1], row[2], row[3]);
                    scores_.push_back(score);
                }
            }
        }
        // Finding nothing is a success; faces stays empty.
        if (candidates_.empty()) return 0;
        keep_.clear();
        // Takes at most top_k_ candidates by falling score and drops those overlapping a better
        // one by more than the threshold. keep_ receives indices into candidates_, best first,
        // which fixes the order of the rows.
        cv::dnn::NMSBoxes(rects_, scores_, score_threshold_, nms_threshold_, keep_, 1.0f, top_k_);
        faces.create(int(keep_.size()), kColumns, CV_32F);
        for (size_t n = 0; n < keep_.size(); ++n) {
            std::copy(candidates_[size_t(keep_[n])].begin(), candidates_[size_t(keep_[n])].end(),
                      faces.ptr<float>(int(n)));
        }
        return 0;
    }

    KVONNXAPI net_;
    std::array<std::array<int, 3>, 4> outputs_{};  // output index per kind (cls, obj, bbox, kps) and stride
    cv::Size input_size_{0, 0};
    // Extent of the network's planes; the part beyond input_size_ stays zero.
    cv::Size padded_{0, 0};
    float score_threshold_;
    float nms_threshold_;
    int top_k_;
    std::vector<float> blob_;
    // candidates_, rects_ and scores_ share one index and must grow together.
    std::vector<std::array<float, kColumns>> candidates_;
    std::vector<cv::Rect2d> rects_;
    std::vector<float> scores_;
    std::vector<int> keep_;
};

}  // namespace

// Gives out the requested size and the frame's type, in bands when the factor allows it and
// otherwise in one call.
void KVFaceDetectorYN::resizeBilinear(const cv::Mat& frame, cv::Mat& out, const cv::Size& size) {
    const int factor = bandFactor(frame, size);
    if (factor == 0) {
        cv::resize(frame, out, size, 0, 0, cv::INTER_LINEAR);
        return;
    }
    out.create(size, frame.type());
    cv::parallel_for_(cv::Range(0, kBands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            const auto [y0, y1] = band(size.height, b);
            resizeBand(frame, out, factor, y0, y1);
        }
    });
}

// Returns null when the model cannot be opened or lacks an output. The input size is set only
// after opening, since it also changes the shape of the network's input.
std::shared_ptr<KVFaceDetectorYN> KVFaceDetectorYN::create(const EncryptedModel& model, const cv::Size& input_size,
                                                           float score_threshold, float nms_threshold, int top_k,
                                                           std::uint16_t nthreads) {
    auto detector = std::make_shared<KVFaceDetectorYNImpl>(score_threshold, nms_threshold, top_k);
    if (!detector->open(model, nthreads)) return nullptr;
    detector->setInputSize(input_size);
    return detector;
}

}  // namespace tvk
