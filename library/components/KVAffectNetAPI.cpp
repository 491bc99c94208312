/*
 * Wraps KVAffectNet behind plain vectors and a raw image buffer, so that callers need no OpenCV
 * types. Per frame, add_frame_data() checks the sizes, packs the values into matrices and has the
 * network class build and store one feature row; run() then works on the stored rows. The other
 * calls are passed straight on.
 */
#include "components/KVAffectNetAPI.h"

#include <opencv2/core.hpp>

#include "components/KVAffectNet.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {
cv::Mat pack_points(const std::vector<float>& x, const std::vector<float>& y) {
    // set_face_points() does not compare the sizes, so the shorter vector decides and neither is
    // read past its end.
    const size_t n = std::min(x.size(), y.size());
    cv::Mat points(static_cast<int>(n), 2, CV_32F);
    for (size_t i = 0; i < n; ++i) {
        points.at<float>(static_cast<int>(i), 0) = x[i];
        points.at<float>(static_cast<int>(i), 1) = y[i];
    }
    return points;
}

cv::Mat pack_values(const std::vector<float>& values) {
    cv::Mat row(1, static_cast<int>(values.size()), CV_32F);
    for (size_t i = 0; i < values.size(); ++i) row.at<float>(0, static_cast<int>(i)) = values[i];
    return row;
}
}  // namespace

KVAffectNetAPI::KVAffectNetAPI() : net_(std::make_unique<KVAffectNet>()) {}
// Defined here because the header only declares KVAffectNet, and unique_ptr needs the full type to
// delete it.
KVAffectNetAPI::~KVAffectNetAPI() = default;

int KVAffectNetAPI::init() { return net_->init(); }
void KVAffectNetAPI::set_nthreads(const uint16_t& n) { net_->set_nthreads(n); }
void KVAffectNetAPI::print_model_info() { net_->print_model_info(); }

int KVAffectNetAPI::add_frame_data(const std::vector<float>& x, const std::vector<float>& y,
                                   const std::vector<std::string>& au_names, const std::vector<float>& au_values) {
    // Both checks come before the first setter, so a rejected frame leaves no half-set input
    // behind.
    if (x.empty() || x.size() != y.size()) {
        KV_ERROR(tag_.c_str(),
                 "Invalid face points data, size of x and y vectors must be the same and non-zero, x=%d, y=%d",
                 static_cast<int>(x.size()), static_cast<int>(y.size()));
        return 1;
    }
    if (au_values.empty() || au_values.size() != au_names.size()) {
        KV_ERROR(tag_.c_str(),
                 "Invalid action unit predictions data, size must be non-zero and match the number of classes, "
                 "classes=%d, predictions=%d",
                 static_cast<int>(au_names.size()), static_cast<int>(au_values.size()));
        return 1;
    }
    net_->set_face_points(pack_points(x, y));
    return set_action_units(au_names, au_values);
}

void KVAffectNetAPI::set_face_points(const std::vector<float>& x, const std::vector<float>& y) {
    net_->set_face_points(pack_points(x, y));
}

// Does more than set: it also extracts the feature row and appends it to the history, so the face
// points must be set before it. The names are not used.
int KVAffectNetAPI::set_action_units(const std::vector<std::string>&, const std::vector<float>& au_values) {
    net_->set_action_units(pack_values(au_values));
    const int rc = net_->extract_features();
    if (rc != 0) {
        KV_ERROR(tag_.c_str(), "AFFECTNET FEATURE EXTRACTION FAILED");
        return rc;
    }
    return net_->update_input_history();
}

// set_action_units() already does this step and uses up the pending inputs, so a call right after
// it returns 1.
int KVAffectNetAPI::extract_features() { return net_->extract_features(); }
int KVAffectNetAPI::run() { return net_->run(); }
void KVAffectNetAPI::get_predictions(KVAffectPredictions& out) { net_->get_predictions(out); }
void KVAffectNetAPI::reset() { net_->reset(); }
void KVAffectNetAPI::get_features(std::vector<std::vector<float>>& rows) { net_->get_features(rows); }
void KVAffectNetAPI::get_raw_valence(std::vector<float>& out) { net_->get_raw_valence(out); }
void KVAffectNetAPI::get_raw_arousal(std::vector<float>& out) { net_->get_raw_arousal(out); }
void KVAffectNetAPI::get_raw_dominance(std::vector<float>& out) { net_->get_raw_dominance(out); }

void KVAffectNetAPI::overlay(const uint16_t& width, const uint16_t& height, const uint16_t& channels, uint8_t* data) {
    if (data == nullptr || width == 0 || height == 0 || channels == 0) return;
    // Wraps the caller's buffer without copying, so the drawing lands in it directly. Rows must
    // follow each other without padding, width * height * channels bytes in all.
    cv::Mat image(height, width, CV_8UC(channels), data);
    net_->overlay(image);
}

}  // namespace tvk
