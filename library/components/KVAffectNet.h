#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "components/KVAffectNetRecords.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {

// Valence, arousal and dominance of one face from a rolling history of feature rows (action-unit
// values / 5, then the min-max normalised landmarks from point 17 on). The sequence network sees the
// last 60 rows, newest last; its per-step outputs of the most recent 30 steps are averaged.
class KVAffectNet {
public:
    static constexpr uint16_t kHistoryLength = 60;
    static constexpr uint16_t kMinimumHistory = 30;
    static constexpr int kFirstFacePoint = 17;

    KVAffectNet();
    ~KVAffectNet();

    int init();
    void set_nthreads(const uint16_t& n) { nthreads_ = n; }
    void print_model_info();

    void set_face_points(const cv::Mat& points);   // N x 2 float
    void set_action_units(const cv::Mat& values);  // 1 x M float
    // Makes the feature row from the pending points and action units, which are then cleared.
    int extract_features();
    // Appends the newest feature row to the history; 1 (nothing added) when its length differs from
    // the rows the network reads or from the rows already held.
    int update_input_history();

    int run();
    void get_predictions(KVAffectPredictions& out) const;
    void reset();

    void get_features(std::vector<std::vector<float>>& rows) const;
    void get_raw_valence(std::vector<float>& out) const { append_series(valence_steps_, out); }
    void get_raw_arousal(std::vector<float>& out) const { append_series(arousal_steps_, out); }
    void get_raw_dominance(std::vector<float>& out) const { append_series(dominance_steps_, out); }
    void overlay(cv::Mat& image) const;

    size_t history_size() const { return history_.size(); }
    // Values per feature row the network reads (0 before init).
    size_t feature_length() const { return feature_length_; }
    const cv::Mat& newest_row() const { return feature_row_; }

private:
    static void append_series(const cv::Mat& series, std::vector<float>& out);

    std::string tag_ = "KV.AffectNet";
    uint16_t nthreads_ = 0;
    std::unique_ptr<KVONNXAPI> net_;
    bool bound_ = false;
    size_t feature_length_ = 0;

    cv::Mat points_;
    cv::Mat action_units_;
    cv::Mat feature_row_;
    std::deque<cv::Mat> history_;
    cv::Mat input_;
    cv::Mat valence_steps_, arousal_steps_, dominance_steps_;
    KVAffectPredictions result_;
};

}  // namespace tvk
