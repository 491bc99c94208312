/*
 * Turns the landmarks and action-unit values of each frame into one feature row, and runs a
 * sequence network over the rolling history of rows. The setters leave pending inputs,
 * extract_features() joins them into feature_row_, update_input_history() appends that row, and
 * run() copies the history into the network's input and averages the end of its output. The order
 * matters, since each step reads what the one before it stored. The getters and overlay() only
 * read stored results.
 */
#include "components/KVAffectNet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {
constexpr int kValenceArousalOutput = 0;
constexpr int kDominanceOutput = 1;

void draw_twice_text(cv::Mat& image, const std::string& text, cv::Point origin, const cv::Scalar& outline,
                     const cv::Scalar& fill) {
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.7, outline, 4, cv::LINE_AA);
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.7, fill, 2, cv::LINE_AA);
}

// The outline is one pixel wide: the whole box is filled first, then a smaller box inside it. A
// box of 2 pixels or less in either direction has no inside and stays in the outline colour.
void draw_twice_box(cv::Mat& image, cv::Rect box, const cv::Scalar& outline, const cv::Scalar& fill) {
    cv::rectangle(image, box, outline, cv::FILLED);
    if (box.width > 2 && box.height > 2) {
        cv::rectangle(image, cv::Rect(box.x + 1, box.y + 1, box.width - 2, box.height - 2), fill, cv::FILLED);
    }
}
}  // namespace

KVAffectNet::KVAffectNet() : net_(std::make_unique<KVONNXAPI>(KV_ONNX, KV_ONNX_PROVIDER_CPU)) {}

KVAffectNet::~KVAffectNet() = default;

int KVAffectNet::init() {
    // The thread count is handed over only here, so set_nthreads() has to be called before init().
    if (nthreads_ != 0) net_->set_nthreads(nthreads_);
    const int rc = net_->init(models::affect_model());
    if (rc != 0) return rc;
    size_t in = 0, va = 0, dom = 0;
    // run() relies on this layout: 60 input rows of equal width, 60 pairs of valence and arousal,
    // and 60 dominance values. An input of 7140 values would give rows of 7140 / 60 = 119.
    if (net_->get_input_tensor_size(0, in) != 0 || net_->get_output_tensor_size(kValenceArousalOutput, va) != 0 ||
        net_->get_output_tensor_size(kDominanceOutput, dom) != 0 || in == 0 || in % kHistoryLength != 0 ||
        va != 2u * kHistoryLength || dom != kHistoryLength) {
        KV_ERROR(tag_.c_str(), "AFFECTNET MODEL INTERFACE MISMATCH");
        return 1;
    }
    feature_length_ = in / kHistoryLength;
    bound_ = true;
    return 0;
}

void KVAffectNet::print_model_info() { net_->print_model_info(); }

void KVAffectNet::set_face_points(const cv::Mat& points) { points.convertTo(points_, CV_32F); }

void KVAffectNet::set_action_units(const cv::Mat& values) { values.reshape(1, 1).convertTo(action_units_, CV_32F); }

int KVAffectNet::extract_features() {
    if (points_.empty()) {
        KV_ERROR(tag_.c_str(), "KVAFFECTNET: FACE POINTS NOT SET");
        return 1;
    }
    if (action_units_.empty()) {
        KV_ERROR(tag_.c_str(), "KVAFFECTNET: ACTION UNITS NOT SET");
        return 1;
    }
    // At least 18 points are needed, so that one is left after the first 17 are skipped. Unlike a
    // missing input, which leaves the other one pending, this case drops both.
    if (points_.rows <= kFirstFacePoint || points_.cols != 2) {
        KV_ERROR(tag_.c_str(), "KVAFFECTNET: TOO FEW FACE POINTS (%d)", points_.rows);
        points_.release();
        action_units_.release();
        return 1;
    }
    cv::Mat face = points_.rowRange(kFirstFacePoint, points_.rows).clone();
    for (int c = 0; c < 2; ++c) {
        cv::Mat column = face.col(c);
        // Each axis is stretched to [0, 1] by itself, which takes out the place and size of the
        // face: x values 100, 150 and 300 become 0, 0.25 and 1.
        cv::normalize(column, column, 0.0, 1.0, cv::NORM_MINMAX);
    }
    cv::Mat flat = face.reshape(1, 1);  // x0, y0, x1, y1, ...
    cv::Mat aus = action_units_ / 5.0f;
    // The network reads columns by position, so the action units must stay in front of the points.
    // With 68 points, M action units give M + 2 * 51 values.
    cv::hconcat(aus, flat, feature_row_);
    points_.release();
    action_units_.release();
    return 0;
}

int KVAffectNet::update_input_history() {
    if (feature_row_.empty()) return 1;
    const size_t length = static_cast<size_t>(feature_row_.cols);
    // Before init() the rows already held set the length, so the history never mixes widths; run()
    // sizes its input from the newest row alone.
    const size_t expected = bound_ ? feature_length_ : (history_.empty() ? length : history_.back().cols);
    if (length != expected) {
        KV_ERROR(tag_.c_str(), "AFFECTNET FEATURE ROW HAS %zu VALUES, EXPECTED %zu", length, expected);
        return 1;
    }
    // A plain Mat copy would share its buffer with feature_row_, and the next hconcat could
    // overwrite the stored row.
    history_.push_back(feature_row_.clone());
    while (history_.size() > kHistoryLength) history_.pop_front();
    return 0;
}

int KVAffectNet::run() {
    // Cleared first, so a run that stops early leaves no result of an earlier frame.
    result_ = KVAffectPredictions{};
    if (history_.size() < kMinimumHistory) return 4;
    const int cols = history_.back().cols;
    if (input_.rows != kHistoryLength || input_.cols != cols) {
        input_.create(kHistoryLength, cols, CV_32F);
    }
    input_.setTo(0.0f);
    // Rows are aligned to the end: with 45 held, first is 15, rows 0 to 14 stay zero and the
    // newest lands in row 59.
    const int first = kHistoryLength - static_cast<int>(history_.size());
    for (size_t k = 0; k < history_.size(); ++k) history_[k].copyTo(input_.row(first + static_cast<int>(k)));

    int rc = net_->set_input_tensor(0, input_.ptr<float>());
    if (rc != 0) {
        KV_ERROR(tag_.c_str(), "SETTING AFFECTNET INPUT FAILED");
        return rc;
    }
    rc = net_->run();
    if (rc != 0) {
        KV_ERROR(tag_.c_str(), "RUNNING INFERENCE");
        return rc;
    }
    float* va = nullptr;
    float* dom = nullptr;
    rc = net_->get_output_tensor(kValenceArousalOutput, va);
    if (rc == 0) rc = net_->get_output_tensor(kDominanceOutput, dom);
    if (rc != 0 || va == nullptr || dom == nullptr) {
        KV_ERROR(tag_.c_str(), "SETTING AFFECTNET OUTPUT FAILED");
        return rc != 0 ? rc : 1;
    }
    // Wraps the runtime's buffer, where valence and arousal alternate step by step. The copies
    // keep the series readable after this call.
    cv::Mat both(kHistoryLength, 2, CV_32F, va);
    both.col(0).copyTo(valence_steps_);
    both.col(1).copyTo(arousal_steps_);
    cv::Mat(kHistoryLength, 1, CV_32F, dom).copyTo(dominance_steps_);

    auto recent_mean = [](const cv::Mat& series) {
        // Averages steps 30 to 59. With at least 30 rows held, none of these falls on the zero
        // padding.
        return static_cast<float>(cv::mean(series.rowRange(kHistoryLength - kMinimumHistory, kHistoryLength))[0]);
    };
    result_.unclamped_valence = recent_mean(valence_steps_);
    result_.unclamped_arousal = recent_mean(arousal_steps_);
    result_.unclamped_dominance = recent_mean(dominance_steps_);
    result_.valence = std::clamp(result_.unclamped_valence, -1.0f, 1.0f);
    result_.arousal = std::clamp(result_.unclamped_arousal, -1.0f, 1.0f);
    result_.dominance = std::clamp(result_.unclamped_dominance, -1.0f, 1.0f);
    result_.valid = true;
    return 0;
}

void KVAffectNet::get_predictions(KVAffectPredictions& out) const {
    out = result_.valid ? result_ : KVAffectPredictions{};
}

// Empties the history only; the last result stays readable until the next run() clears it.
void KVAffectNet::reset() { history_.clear(); }

// Appends 60 rows to the caller's list without clearing it; they are empty vectors until run() has
// first built an input.
void KVAffectNet::get_features(std::vector<std::vector<float>>& rows) const {
    for (int r = 0; r < kHistoryLength; ++r) {
        if (input_.empty()) {
            rows.emplace_back();
        } else {
            const float* p = input_.ptr<float>(r);
            rows.emplace_back(p, p + input_.cols);
        }
    }
}

void KVAffectNet::append_series(const cv::Mat& series, std::vector<float>& out) {
    for (int r = 0; r < series.rows; ++r) out.push_back(series.at<float>(r, 0));
}

void KVAffectNet::overlay(cv::Mat& image) const {
    if (!result_.valid || image.empty()) return;
    const int w = image.cols, h = image.rows;
    const cv::Scalar outline(0, 0, 0, 255), fill(255, 255, 255, 255);
    const char* labels[3] = {"Valence", "Arousal", "Dominance"};
    const float values[3] = {result_.valence, result_.arousal, result_.dominance};
    const double rows[3] = {0.25, 0.40, 0.55};
    const int x0 = static_cast<int>(0.65 * w);
    for (int k = 0; k < 3; ++k) {
        const int y0 = static_cast<int>(rows[k] * h);
        draw_twice_text(image, labels[k], cv::Point(x0 + w / 16, y0 - 10), outline, fill);
        const int tick_x = x0 + w / 8;
        const int tick_h = std::max(1, static_cast<int>(0.1 * h));
        draw_twice_box(image, cv::Rect(tick_x - 2, y0, 4, tick_h), outline, fill);
        // Bar length grows with the magnitude: at width 640 a value of 0.5 gives 0.5 * (80 - 4) =
        // 38 pixels. The minimum of 2 keeps a value of 0 visible.
        const int length = std::max(2, static_cast<int>(std::fabs(values[k]) * (w / 8 - 4)));
        const int bar_h = std::max(1, tick_h - 8);
        // Negative bars end at the left side of the tick, others start at its right side.
        const int bar_x = values[k] < 0 ? tick_x - 2 - length : tick_x + 2;
        draw_twice_box(image, cv::Rect(bar_x, y0 + 4, length, bar_h), outline, fill);
        char text[32];
        std::snprintf(text, sizeof text, "%5.2f", values[k]);
        int text_x = tick_x - 75;
        if (values[k] > 0) text_x = bar_x + length + 5;
        if (values[k] < 0) text_x = bar_x - 75;
        draw_twice_text(image, text, cv::Point(text_x, y0 + tick_h / 2 + 5), outline, fill);
    }
}

}  // namespace tvk
