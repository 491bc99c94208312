/*
 * Turns a stream of 68-point face landmarks into a talking or not-talking verdict. set_face_points
 * normalises the inner-lip points into a row and, if the pace allows, puts it at the front of
 * history_; run copies steps_ rows into one input block, runs the network and stores the verdict
 * that get_predictions and overlay read. init has to succeed first because it sets steps_: while
 * that is 0, a pushed row is dropped again at once and run refuses.
 */
#include "components/KVVisualVoiceDetect.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>

#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {

constexpr int kNoseTip = 30;
constexpr int kEyeCornerA = 36;
constexpr int kEyeCornerB = 45;
constexpr int kMouthCorner = 48;
// The highest index read is 60 + 7 = 67, so the check for 68 points in set_face_points covers
// these lookups.
constexpr int kInnerLipFirst = 60;
constexpr int kInnerLipPoints = 8;

void drawText(cv::Mat& image, const std::string& text, int x, int y) {
    const cv::Point at(x, y);
    // The thicker black stroke goes first and the white one over it, which leaves a dark rim
    // around the letters; the reverse order would bury the white.
    cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 0, 0, 255), 4, cv::LINE_AA);
    cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255, 255, 255, 255), 2, cv::LINE_AA);
}

void fillTriangle(cv::Mat& image, cv::Point a, cv::Point b, cv::Point c, const cv::Scalar& colour) {
    const cv::Point corners[3] = {a, b, c};
    cv::fillConvexPoly(image, corners, 3, colour, cv::LINE_AA);
}

}  // namespace

KVVisualVoiceDetect::KVVisualVoiceDetect() : net_(KV_ONNX, KV_ONNX_PROVIDER_CPU), newest_(kFeatures, 0.0f) {}

int KVVisualVoiceDetect::init() { return init(models::visual_voice_model()); }

int KVVisualVoiceDetect::init(const EncryptedModel& model) {
    // Cleared before anything can fail, so a failed second init leaves run refusing instead of
    // using a network whose shapes were not accepted.
    initialised_ = false;
    if (nthreads_ != 0) net_.set_nthreads(nthreads_);
    const int code = net_.init(model);
    if (code != 0) {
        KV_ERROR(tag_, "Failed to initialize ONNX Runtime with encrypted model");
        return code;
    }
    std::vector<unsigned> in, out;
    if (net_.get_input_tensor_shape(0, in) != 0 || in.size() < 3) {
        KV_ERROR(tag_, "The vvad model input must have three dimensions (1 x T x features), found %zu", in.size());
        return 1;
    }
    if (in[1] == 0 || in[2] != kFeatures) {
        KV_ERROR(tag_, "The vvad model input is 1 x %u x %u; expected T x %u with T of at least 1", in[1], in[2],
                 kFeatures);
        return 1;
    }
    size_t scores = 0;
    if (net_.get_output_tensor_shape(0, out) != 0 || net_.get_output_tensor_size(0, scores) != 0 || scores < 2) {
        KV_ERROR(tag_, "The vvad model output must hold two scores (not talking, talking)");
        return 1;
    }
    // Sizes change after the checks have passed. Rows held from before stay, but a shorter
    // sequence drops the oldest: with 12 rows and a new length of 10, two go from the back.
    steps_ = in[1];
    features_ = in[2];
    newest_.assign(features_, 0.0f);
    input_.assign(static_cast<size_t>(steps_) * features_, 0.0f);
    while (history_.size() > steps_) history_.pop_back();
    initialised_ = true;
    return 0;
}

void KVVisualVoiceDetect::set_nthreads(const std::uint16_t& n) {
    nthreads_ = n;
    if (n != 0) net_.set_nthreads(n);
}

void KVVisualVoiceDetect::print_model_info() { net_.print_model_info(); }

int KVVisualVoiceDetect::set_face_points(const std::vector<float>& x, const std::vector<float>& y, float interval) {
    if (x.size() < kLandmarks || x.size() != y.size()) {
        KV_ERROR(tag_, "Lip features need the 68-point landmark layout; got %zu x and %zu y values", x.size(),
                 y.size());
        return 1;
    }
    // The row is built before the pace is judged, so a refused frame changes nothing.
    const float d = std::hypot(x[kEyeCornerA] - x[kEyeCornerB], y[kEyeCornerA] - y[kEyeCornerB]);
    const float nx = x[kNoseTip], ny = y[kNoseTip];
    std::vector<float> row(kFeatures);
    bool finite = std::isfinite(d) && d > 0.0f;
    for (int k = 0; k < kInnerLipPoints && finite; ++k) {
        // Dividing by the eye distance makes the row independent of face position and size. With
        // the nose at (100, 100), d = 80 and a lip point at (120, 140), the pair is 0.25 and 0.5.
        row[k] = (x[kInnerLipFirst + k] - nx) / d;
        row[kInnerLipPoints + k] = (y[kInnerLipFirst + k] - ny) / d;
        finite = std::isfinite(row[k]) && std::isfinite(row[kInnerLipPoints + k]);
    }
    if (!finite) {
        KV_ERROR(tag_, "Lip features cannot be computed from these landmarks (eye corner distance %f)", d);
        return 1;
    }

    if (!history_.empty()) {
        // Time adds up over skipped frames. At 33 ms per frame the sums are 33, 66 and 99, so
        // every third frame is taken; the first frame of an empty history skips this test.
        accumulator_ += interval;
        if (accumulator_ < kMinIntervalMs) return 4;
        if (accumulator_ > kMaxIntervalMs) {
            // The frame that reveals the gap is not stored; the next usable one starts the new
            // sequence whatever its interval.
            history_.clear();
            accumulator_ = 0.0;
            return 4;
        }
    }
    accumulator_ = 0.0;

    // Places the speech bubble two eye distances right of the mouth corner and 0.6 above it: d =
    // 100 gives 200 and 60 pixels.
    anchor_x_ = static_cast<int>(x[kMouthCorner] + (d / 100.0f) * 200.0f);
    anchor_y_ = static_cast<int>(y[kMouthCorner] - (d / 100.0f) * 60.0f);

    // Copied before the move below, which gives the row's storage to history_.
    newest_ = row;
    history_.push_front(std::move(row));
    if (history_.size() > steps_) history_.pop_back();
    return 0;
}

int KVVisualVoiceDetect::run() {
    // Drops the previous verdict first, so a return of 4 or 1 leaves no result for
    // get_predictions.
    valid_ = false;
    if (!initialised_) {
        KV_ERROR(tag_, "RUNNING VVAD INFERENCE: the model is not initialised");
        return 1;
    }
    if (history_.size() < steps_) return 4;

    for (size_t i = 0; i < steps_; ++i)
        std::copy(history_[i].begin(), history_[i].end(), input_.begin() + static_cast<std::ptrdiff_t>(i * features_));
    int code = net_.set_input_tensor(0, input_.data());
    if (code == 0)
        code = net_.run();
    else
        net_.reset();
    if (code != 0) {
        KV_ERROR(tag_, "RUNNING VVAD INFERENCE");
        return code;
    }

    size_t outputs = 0;
    code = net_.get_noutputs(outputs);
    if (code != 0) {
        KV_ERROR(tag_, "Failed to retrieve the number of outputs from the vvad model");
    } else if (outputs != 1) {
        KV_ERROR(tag_, "The number of vvad model outputs is different to expected. Expected 1 found %i",
                 static_cast<int>(outputs));
    }

    std::vector<unsigned> shape;
    float* scores = nullptr;
    int read = net_.get_output_tensor_shape(0, shape);
    if (read == 0) read = net_.get_output_tensor(0, scores);
    if (read == 0 && scores == nullptr) read = 1;
    if (read != 0) {
        KV_ERROR(tag_, "Failed to read the vvad model output");
        code = read;
    } else {
        // A tie counts as not talking. confidence_ is the talking score whichever side wins:
        // scores 0.9 and 0.1 give not talking with confidence 0.1.
        const float not_talking = scores[0], talking = scores[1];
        if (std::isnan(talking)) KV_ERROR(tag_, "pred_talking is NaN!");
        talking_ = not_talking < talking;
        confidence_ = talking;
    }
    valid_ = true;
    return code;
}

void KVVisualVoiceDetect::get_predictions(KVVisualVoiceDetectPredictions& out) const {
    if (!valid_) return;
    out.talking = talking_;
    out.confidence = confidence_;
    out.valid = true;
}

void KVVisualVoiceDetect::get_features(std::vector<float>& out) const {
    // Gives the last accepted row, which outlives reset, or 16 zeros when none has been accepted
    // since init.
    out.clear();
    out.insert(out.end(), newest_.begin(), newest_.end());
}

void KVVisualVoiceDetect::reset() {
    history_.clear();
    accumulator_ = 0.0;
}

void KVVisualVoiceDetect::overlay(const std::uint16_t& width, const std::uint16_t& height,
                                  const std::uint16_t& channels, std::uint8_t* data, float x, float y) {
    if (data == nullptr || width == 0 || height == 0 || channels == 0 || channels > 4) return;
    // Wraps the caller's buffer, so drawing writes straight into it; rows must be packed with no
    // padding.
    cv::Mat image(height, width, CV_8UC(channels), data);
    const int px = static_cast<int>(x), py = static_cast<int>(y);
    if (valid_) {
        drawText(image, talking_ ? "TALKING" : "NOT TALKING", px, py);
        char confidence[64];
        std::snprintf(confidence, sizeof confidence, "%.6f", static_cast<double>(confidence_));
        drawText(image, std::string("CONFIDENCE POSITIVE: ") + confidence, px, py + 40);
    } else {
        drawText(image, "ACCUMULATING DATA TO DETECT TALK", px, py);
    }
    if (valid_ && talking_) {
        const int ax = anchor_x_, ay = anchor_y_;
        const cv::Scalar black(0, 0, 0, 255), white(255, 255, 255, 255);
        // Black shapes come first and slightly larger, so the white ones leave a thin outline. The
        // white triangle is last and opens the tail into the bubble.
        cv::ellipse(image, cv::Point(ax, ay), cv::Size(82, 42), 0.0, 0.0, 360.0, black, cv::FILLED, cv::LINE_AA);
        fillTriangle(image, {ax - 60, ay - 4}, {ax - 84, ay + 44}, {ax - 36, ay + 20}, black);
        cv::ellipse(image, cv::Point(ax, ay), cv::Size(80, 40), 0.0, 0.0, 360.0, white, cv::FILLED, cv::LINE_AA);
        fillTriangle(image, {ax - 60, ay}, {ax - 80, ay + 40}, {ax - 40, ay + 20}, white);
    }
}

}  // namespace tvk
