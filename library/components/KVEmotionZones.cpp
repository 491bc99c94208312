#include "components/KVEmotionZones.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <sstream>
#include <stdexcept>

#include "components/KVAttentionConfig.h"
#include "components/KVModelText.h"
#include "kv_models.h"
#include "runtime/KVFileRead.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {
const char* const kGaussTag = "KVEmotionZones";

// Each zone keeps a 200 x 200 grid of doubles (320 KB); a map may hold this many.
constexpr size_t kMaxMapZones = 64;

// A zone number as std::stof reads it (leading blanks skipped, characters after the number
// ignored), but in the classic locale whatever the process locale is: "0.5" is one half also
// where the decimal separator is a comma. Throws std::invalid_argument without a number and
// std::out_of_range beyond the float range.
float stof_classic(const std::string& text) {
    const double value = attention_config::stod_classic(text);
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        throw std::out_of_range("stof");
    return static_cast<float>(value);
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// Every line of a zone table after its header line.
std::vector<std::string> lines_after_header(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (!header) lines.push_back(line);
        header = false;
    }
    return lines;
}

// Labels are written into the results file's header and rows; characters that would split or
// quote a CSV field there are not allowed.
bool label_is_writable(const std::string& label) { return label.find_first_of(",\"\r\n") == std::string::npos; }
}  // namespace

double KVEmotionZones::axis(uint32_t k) { return -1.0 + static_cast<double>(k) * 2.0 / (kGridSize - 1); }

int KVEmotionZones::init() {
    std::string text;
    if (!decrypt_text_resource(models::emotion_zones_model(), text)) {
        KV_ERROR(tag_.c_str(), "UNABLE TO DECRYPT EMOTION ZONES MAPPING");
        return 1;
    }
    std::istringstream in(text);
    std::vector<std::string> lines = lines_after_header(in);
    // The built-in table's blank lines are layout, not malformed entries.
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.empty() || l == "\r"; }),
                lines.end());
    return parse_map(lines);
}

int KVEmotionZones::init(const std::string& path) {
    // Only a regular file of a sensible size is read: a folder, a FIFO or a device such as
    // /dev/zero is refused before anything is read, and the zones stay as they are.
    std::string text, why;
    if (!read_regular_file(path, kConfigFileLimit, text, why)) {
        KV_ERROR(tag_.c_str(), "UNABLE TO OPEN EMOTION ZONES MAPPING");
        KV_ERROR(tag_.c_str(), "%s: %s", path.c_str(), why.c_str());
        return 1;
    }
    std::istringstream in(text);
    const std::vector<std::string> lines = lines_after_header(in);
    return parse_map(lines);
}

int KVEmotionZones::parse_map(const std::vector<std::string>& lines) {
    // The map is read over the zones in place; a map that fails gives them back, so a failed load
    // never leaves the classifier without its previous zones.
    std::vector<std::string> labels = std::move(labels_);
    std::vector<float> mu_v = std::move(mu_v_), mu_r = std::move(mu_r_);
    std::vector<float> sigma_v = std::move(sigma_v_), sigma_r = std::move(sigma_r_);
    std::vector<cv::Mat> grids = std::move(grids_);
    const int rc = read_map(lines);
    if (rc != 0) {
        labels_ = std::move(labels);
        mu_v_ = std::move(mu_v);
        mu_r_ = std::move(mu_r);
        sigma_v_ = std::move(sigma_v);
        sigma_r_ = std::move(sigma_r);
        grids_ = std::move(grids);
    }
    return rc;
}

int KVEmotionZones::read_map(const std::vector<std::string>& lines) {
    clear_zones();
    if (lines.empty()) return 0;
    size_t added = 0;
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = split_fields(line);
        bool parsed = fields.size() == 5;
        float numbers[4] = {0, 0, 0, 0};
        for (size_t k = 0; parsed && k < 4; ++k) {
            try {
                numbers[k] = stof_classic(fields[k + 1]);
            } catch (const std::exception&) {
                // A field that is not a number (or is out of float range) makes the line malformed.
                parsed = false;
            }
        }
        if (!parsed) {
            KV_ERROR(tag_.c_str(), "UNABLE TO LOAD EMOTION ZONES MAPPING");
            return added == 0 ? 1 : 0;
        }
        if (added == kMaxMapZones) {
            KV_ERROR(tag_.c_str(), "UNABLE TO LOAD EMOTION ZONES MAPPING");
            KV_ERROR(tag_.c_str(), "A MAPPING HOLDS AT MOST %zu ZONES", kMaxMapZones);
            return 1;
        }
        const int rc = add_emotion_zone(fields[0], numbers[0], numbers[1], numbers[2], numbers[3]);
        if (rc != 0) return rc;
        ++added;
    }
    return 0;
}

void KVEmotionZones::clear_zones() {
    labels_.clear();
    mu_v_.clear();
    mu_r_.clear();
    sigma_v_.clear();
    sigma_r_.clear();
    grids_.clear();
}

void KVEmotionZones::set_affect_data(float valence, float arousal, bool valid) {
    valence_ = valence;
    arousal_ = arousal;
    input_valid_ = valid;
}

int KVEmotionZones::run() {
    valid_ = false;
    if (!input_valid_ || labels_.empty()) return 1;
    input_valid_ = false;
    values_.clear();

    auto nearest = [](double target) {
        uint32_t best = 0;
        double best_distance = std::numeric_limits<double>::infinity();
        for (uint32_t k = 0; k < kGridSize; ++k) {
            const double d = std::fabs(axis(k) - target);
            if (d < best_distance) {
                best_distance = d;
                best = k;
            }
        }
        return best;
    };
    const uint32_t col = nearest(static_cast<double>(valence_));
    const uint32_t row = nearest(-static_cast<double>(arousal_));

    size_t best = 0;
    for (size_t z = 0; z < grids_.size(); ++z) {
        values_.push_back(static_cast<float>(grids_[z].at<double>(static_cast<int>(row), static_cast<int>(col))));
        if (values_[z] > values_[best]) best = z;
    }
    current_label_ = labels_[best];
    valid_ = true;
    return 0;
}

void KVEmotionZones::get_predictions(KVEmotionZonesData& out) const {
    if (!valid_) return;
    out.labels = labels_;
    out.values = values_;
    out.current_label = current_label_;
    out.valid = true;
}

void KVEmotionZones::reset() {
    values_.clear();
    valid_ = false;
}

void KVEmotionZones::get_emotion_labels(std::vector<std::string>& labels) const { labels = labels_; }

int KVEmotionZones::find(const std::string& label) const {
    for (size_t k = 0; k < labels_.size(); ++k)
        if (labels_[k] == label) return static_cast<int>(k);
    return -1;
}

int KVEmotionZones::get_emotion_zone(const std::string& label, float& mu_v, float& mu_r, float& sigma_v,
                                     float& sigma_r) const {
    const int k = find(label);
    if (k < 0) {
        KV_ERROR(tag_.c_str(), "UNABLE TO FIND THE EMOTION ZONE REQUESTED: %s", label.c_str());
        return 1;
    }
    mu_v = mu_v_[k];
    mu_r = mu_r_[k];
    sigma_v = sigma_v_[k];
    sigma_r = sigma_r_[k];
    return 0;
}

cv::Mat KVEmotionZones::grid_of(const std::string& label) const {
    const int k = find(label);
    return k < 0 ? cv::Mat() : grids_[k];
}

int KVEmotionZones::add_emotion_zone(const std::string& label, float mu_v, float mu_r, float sigma_v, float sigma_r) {
    if (find(label) >= 0) {
        KV_ERROR(tag_.c_str(), "UNABLE TO ADD THE EMOTION ZONE REQUESTED: %s", label.c_str());
        KV_ERROR(tag_.c_str(), "EMOTION LABEL ALREADY EXISTS");
        return 1;
    }
    if (!label_is_writable(label)) {
        KV_ERROR(tag_.c_str(), "UNABLE TO ADD THE EMOTION ZONE REQUESTED: %s", label.c_str());
        KV_ERROR(tag_.c_str(), "EMOTION LABEL MUST NOT CONTAIN A COMMA, QUOTE OR LINE BREAK");
        return 1;
    }
    if (!std::isfinite(mu_v) || !std::isfinite(mu_r) || !std::isfinite(sigma_v) || !std::isfinite(sigma_r)) {
        KV_ERROR(tag_.c_str(), "UNABLE TO ADD THE EMOTION ZONE REQUESTED: %s", label.c_str());
        KV_ERROR(tag_.c_str(), "EMOTION ZONE CENTRE AND SPREADS MUST BE FINITE NUMBERS");
        return 1;
    }
    cv::Mat grid;
    if (regenerate_pdf(mu_v, mu_r, sigma_v, sigma_r, grid) != 0) return 1;
    labels_.push_back(label);
    mu_v_.push_back(mu_v);
    mu_r_.push_back(mu_r);
    sigma_v_.push_back(sigma_v);
    sigma_r_.push_back(sigma_r);
    grids_.push_back(grid);
    return 0;
}

int KVEmotionZones::remove_emotion_zone(const std::string& label) {
    const int k = find(label);
    if (k < 0) {
        KV_ERROR(tag_.c_str(), "UNABLE TO FIND THE EMOTION ZONE REQUESTED: %s", label.c_str());
        return 1;
    }
    labels_.erase(labels_.begin() + k);
    mu_v_.erase(mu_v_.begin() + k);
    mu_r_.erase(mu_r_.begin() + k);
    sigma_v_.erase(sigma_v_.begin() + k);
    sigma_r_.erase(sigma_r_.begin() + k);
    grids_.erase(grids_.begin() + k);
    return 0;
}

int KVEmotionZones::regenerate_pdf(float mu_v, float mu_r, float sigma_v, float sigma_r, cv::Mat& grid) const {
    if (sigma_v == 0.0f || sigma_r == 0.0f) {
        KV_ERROR(kGaussTag, "gauss2d: Standard deviations must be non-zero");
        return 1;
    }
    const double mv = mu_v, mr = mu_r;
    const double two_var_v = 2.0 * static_cast<double>(sigma_v) * sigma_v;
    const double two_var_r = 2.0 * static_cast<double>(sigma_r) * sigma_r;
    grid.create(static_cast<int>(rows_), static_cast<int>(rows_), CV_64F);
    for (uint32_t i = 0; i < rows_; ++i) {
        const double dy = axis(i) - mr;
        double* row = grid.ptr<double>(static_cast<int>(i));
        for (uint32_t j = 0; j < rows_; ++j) {
            const double dx = axis(j) - mv;
            row[j] = std::exp(-(dx * dx / two_var_v + dy * dy / two_var_r));
        }
    }
    double peak = 0.0;
    cv::minMaxLoc(grid, nullptr, &peak);
    // A zone whose density vanishes everywhere on the grid (a centre far outside [-1, 1]) would
    // divide by zero here and never be readable.
    if (!std::isfinite(peak) || peak <= 0.0) {
        KV_ERROR(kGaussTag, "gauss2d: The density has no non-zero value on the grid");
        grid.release();
        return 1;
    }
    // Cell by cell, so the peak cell becomes exactly 1.
    for (int i = 0; i < grid.rows; ++i) {
        double* row = grid.ptr<double>(i);
        for (int j = 0; j < grid.cols; ++j) row[j] /= peak;
    }
    return 0;
}

int KVEmotionZones::test_emotion_pdf_generation() {
    if (labels_.empty()) return 1;
    const std::vector<std::string> labels = labels_;
    bool any_equal = false;
    for (const std::string& label : labels) {
        float mv = 0, mr = 0, sv = 0, sr = 0;
        if (get_emotion_zone(label, mv, mr, sv, sr) != 0) continue;
        const cv::Mat before = grid_of(label).clone();
        remove_emotion_zone(label);
        if (add_emotion_zone(label, mv, mr, sv, sr) != 0) continue;
        const cv::Mat after = grid_of(label);
        int64_t mismatches = 0;
        double total = 0.0;
        for (int i = 0; i < before.rows; ++i) {
            for (int j = 0; j < before.cols; ++j) {
                const double d = std::fabs(before.at<double>(i, j) - after.at<double>(i, j));
                if (d > 1e-5) {
                    ++mismatches;
                    total += d;
                }
            }
        }
        if (mismatches > 0) {
            KV_WARN(tag_.c_str(), "PDF RE-GENERATION MISMATCH | EMOTION \"%s\"", label.c_str());
            KV_WARN(tag_.c_str(), "NMISMATCH %16lld | MISMATCH %16.7f", static_cast<long long>(mismatches), total);
        } else {
            any_equal = true;
        }
    }
    return any_equal ? 0 : 1;
}

}  // namespace tvk
