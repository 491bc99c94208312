#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/KVGazeNetRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVGazeNet;

// Gaze of one face: a 3-D unit gaze vector and its yaw and pitch (degrees), each also as a mean
// over the last five frames. Per frame: set_face_points, set_head_angles, set_action_units,
// set_image, run, get_predictions.
class KV_EXPORT KVGazeNetAPI {
public:
    KVGazeNetAPI();
    ~KVGazeNetAPI();
    KVGazeNetAPI(const KVGazeNetAPI&) = delete;
    KVGazeNetAPI& operator=(const KVGazeNetAPI&) = delete;

    // Binds the embedded gaze network: 0, the runtime's code, or 1 when the network's inputs or
    // outputs are not the ones this component feeds and reads.
    int init();
    void set_nthreads(const std::uint16_t& n);
    void print_model_info();

    // x and y of the 66-point set (at least 48 points: the eyes are points 36-47) and the two eye
    // regions' visibility. Throws std::invalid_argument for sizes that differ, empty vectors or
    // fewer than 48 points.
    void set_face_points(const std::vector<float>& x, const std::vector<float>& y, const bool& left_eye_visible,
                         const bool& right_eye_visible);
    // A packed BGR frame, wrapped without copying: it must stay valid until run returns. A null
    // pointer throws std::invalid_argument; a channel count other than 3 is logged and refused (the
    // frame is dropped, so the next run cannot crop an eye).
    void set_image(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                   const std::uint8_t* data);
    // Degrees; the roll is not used.
    void set_head_angles(const float& yaw, const float& pitch, const float& roll);
    // The value named "AU45" closes the eyes from 4.5 on (0 when no name matches). Throws
    // std::invalid_argument when the sizes differ or a vector is empty.
    void set_action_units(const std::vector<std::string>& names, const std::vector<float>& values);
    void set_head_angle_limits(const float& yaw_limit, const float& pitch_limit);
    void set_eye_closed_threshold(const float& opening_threshold, const float& au45_level);

    // 0, or non-zero with the record left invalid.
    int run();
    // The network ahead of run(), for a second thread while the action units are still being
    // computed; run() reuses its output when nothing it depends on turned out different.
    void prefetch();
    // The result when the last run succeeded, otherwise all zeros and false.
    void get_predictions(KVGazePredictions& out);
    // Restarts the moving mean.
    void reset();

    // Draws the last valid result into a 3-channel BGR buffer, or into the frame given to set_image.
    void overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                 std::uint8_t* data);
    void overlay();

private:
    const char* tag_ = "KV.GazeNetAPI";
    std::unique_ptr<KVGazeNet> gaze_;
};

}  // namespace tvk
