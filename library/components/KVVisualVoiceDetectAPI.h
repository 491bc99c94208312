#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "components/KVVisualVoiceDetectRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVVisualVoiceDetect;

// Whether one face is talking, from the movement of its inner lips over about the last second.
// Hand over every frame's 68 landmarks with the time since the previous frame, then call run.
class KV_EXPORT KVVisualVoiceDetectAPI {
public:
    KVVisualVoiceDetectAPI();
    ~KVVisualVoiceDetectAPI();
    KVVisualVoiceDetectAPI(const KVVisualVoiceDetectAPI&) = delete;
    KVVisualVoiceDetectAPI& operator=(const KVVisualVoiceDetectAPI&) = delete;

    int init();
    void set_nthreads(const std::uint16_t& n);
    void print_model_info();
    // x and y of the 68-point layout; interval in milliseconds since the previous frame. 0: taken;
    // 4: skipped (frames are taken 75 to 155 ms apart; a longer gap starts a new sequence);
    // 1: refused (fewer than 68 points or unusable landmarks).
    int set_face_points(const std::vector<float>& x, const std::vector<float>& y, float interval);
    // 4 while the sequence is still filling; 0 with a new result.
    int run();
    // Writes talking, confidence and valid when there is a result; otherwise leaves out untouched.
    void get_predictions(KVVisualVoiceDetectPredictions& out);
    // The newest feature row (16 values).
    void get_features(std::vector<float>& out);
    // Empties the sequence (a new face, or a face lost); the last result stays.
    void reset();
    // Draws the state at (x, y) into height rows of width x channels bytes.
    void overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                 std::uint8_t* data, float x, float y);
    // Rows the sequence needs, and rows held now.
    std::uint32_t sequence_length() const;
    size_t history_size() const;

private:
    std::unique_ptr<KVVisualVoiceDetect> detector_;
};

}  // namespace tvk
