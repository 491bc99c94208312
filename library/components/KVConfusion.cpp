/*
 * Scores confusion as the average brow-lowering intensity minus the average of seven other action
 * units over a sliding window of entries. Callers add action units and the current head angles,
 * then call run, which stores the score and validity that get_predictions and the overlay read.
 */
#include "components/KVConfusion.h"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "runtime/KVLog.h"

namespace tvk {

void overlay_text(cv::Mat& image, const std::string& text, const cv::Point& origin, const cv::Scalar& colour) {
    // The wider black pass must come first so that it remains as a rim around the text. It borrows
    // the colour's alpha to be equally opaque on four-channel images.
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 0, 0, colour[3]), 4, cv::LINE_AA);
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.7, colour, 2, cv::LINE_AA);
}

int KVConfusion::set_action_units(const std::vector<float>& values) {
    if (values.size() < kActionUnits) {
        KV_ERROR(tag_.c_str(), "CONFUSION NEEDS %zu ACTION UNIT VALUES, GOT %zu", kActionUnits, values.size());
        return 1;
    }
    queue_.push_back(values);
    while (queue_.size() > maximum_) queue_.pop_front();
    return 0;
}

void KVConfusion::set_head_angles(float yaw, float pitch, float roll) { angles_ = {yaw, pitch, roll}; }

void KVConfusion::set_maximum_head_angles(float yaw, float pitch, float roll) { maximum_angles_ = {yaw, pitch, roll}; }

void KVConfusion::set_minimum_queue_length(unsigned n) {
    minimum_ = n;
    // The queue may hold twice the window, though run reads only the newest minimum_ entries.
    // Shrinking the window discards the oldest ones at once.
    maximum_ = 2 * n;
    while (queue_.size() > maximum_) queue_.pop_front();
}

bool KVConfusion::head_out_of_range() const {
    for (size_t k = 0; k < 3; ++k)
        if (std::fabs(angles_[k]) > maximum_angles_[k]) return true;
    return false;
}

int KVConfusion::run() {
    valid_ = false;
    // A zero minimum is refused here because it would be the divisor below.
    if (queue_.size() < minimum_ || minimum_ == 0) return 4;
    if (head_out_of_range()) return 2;
    float brow = 0.0f, others = 0.0f;
    for (size_t k = queue_.size() - minimum_; k < queue_.size(); ++k) {
        const std::vector<float>& v = queue_[k];
        brow += v[2] / 5.0f;
        others += v[0] / 5.0f + v[1] / 5.0f + v[3] / 5.0f + v[6] / 5.0f + v[7] / 5.0f + v[8] / 5.0f;
        // Index 14 counts as all or nothing: a raw 4.5 gives 0.9 and adds 1, while 4.0 or less
        // adds 0.
        others += v[14] / 5.0f > 0.8f ? 1.0f : 0.0f;
    }
    const float m = static_cast<float>(minimum_);
    // Seven units are averaged against one. If each entry has 2.5 at index 2, 3.5 at index 0 and
    // zeros elsewhere, the score is 0.5 - 0.7 / 7 = 0.4; negative results become 0.
    score_ = std::max(brow / m - others / (7.0f * m), 0.0f);
    valid_ = true;
    return 0;
}

void KVConfusion::get_predictions(KVConfusionPredictions& out) const {
    out.score = score_;
    out.valid = valid_;
}

void KVConfusion::reset() {
    queue_.clear();
    valid_ = false;
    score_ = 0.0f;
    angles_ = {0.0f, 0.0f, 0.0f};
}

std::string KVConfusion::overlay_text_line() const {
    if (valid_) {
        std::ostringstream text;
        text << "CONFUSION:      " << score_;
        return text.str();
    }
    // These checks follow the order in run, so the message names the same obstacle. The text is
    // empty when data and angles are fine but no valid score exists yet.
    if (queue_.size() < minimum_) return "CONFUSION: Accumulating data";
    if (head_out_of_range()) return "CONFUSION: Head angle out of range";
    return "";
}

void KVConfusion::overlay(cv::Mat& image) const {
    const std::string text = overlay_text_line();
    if (text.empty() || image.empty()) return;
    const double alpha = image.channels() == 4 ? 255.0 : 0.0;
    overlay_text(image, text, cv::Point(360, 240), cv::Scalar(255, 255, 255, alpha));
}

}  // namespace tvk
