#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "components/KVVisualVoiceDetectRecords.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {

// Talking judged from lip movement. Each accepted frame becomes one feature row: the offsets of the
// eight inner-lip landmarks (60-67) from the nose tip (30), divided by the distance between the
// outer eye corners (36, 45), x values first. Frames are taken 75 to 155 ms apart (faster ones are
// skipped, a longer gap restarts the sequence); the newest T rows, newest first, go to the
// sequence network, which scores (not talking, talking).
class KVVisualVoiceDetect {
public:
    static constexpr std::uint32_t kFeatures = 16;
    static constexpr size_t kLandmarks = 68;
    static constexpr double kMinIntervalMs = 75.0;
    static constexpr double kMaxIntervalMs = 155.0;

    KVVisualVoiceDetect();

    int init();
    // Binds another network with the same interface (tests).
    int init(const EncryptedModel& model);
    void set_nthreads(const std::uint16_t& n);
    void print_model_info();

    // x and y of the 68-point layout and the time since the previous frame (ms). 0: the frame
    // became the newest row; 4: skipped for the pace (too soon, or after a gap that emptied the
    // history); 1: refused (fewer than 68 points, x and y of different lengths, or lip, nose and
    // eye points that give no finite row), nothing changed.
    int set_face_points(const std::vector<float>& x, const std::vector<float>& y, float interval);
    // 4 while fewer than T rows are held; otherwise the code of the network steps (0 on success).
    int run();
    // Writes the last result when there is one; otherwise leaves out untouched.
    void get_predictions(KVVisualVoiceDetectPredictions& out) const;
    void get_features(std::vector<float>& out) const;
    // Empties the history; the last result stays.
    void reset();
    void overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                 std::uint8_t* data, float x, float y);

    std::uint32_t sequence_length() const { return steps_; }
    size_t history_size() const { return history_.size(); }

private:
    friend struct KVVisualVoiceDetectTestAccess;
    const char* tag_ = "KV.VisualVoiceDetect";
    KVONNXAPI net_;
    std::uint16_t nthreads_ = 0;
    bool initialised_ = false;
    bool valid_ = false;
    bool talking_ = false;
    float confidence_ = 0.0f;
    std::uint32_t steps_ = 0;
    std::uint32_t features_ = kFeatures;
    std::deque<std::vector<float>> history_;  // newest first, at most steps_ rows
    std::vector<float> newest_;
    double accumulator_ = 0.0;
    int anchor_x_ = 0;
    int anchor_y_ = 0;
    std::vector<float> input_;
};

}  // namespace tvk
