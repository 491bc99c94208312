#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/KVActionUnitNetRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVActionUnitNet;

// Fifteen facial action-unit intensities (0 to 5) of one face from a frame and its 66 tracked
// points. Per frame: set_face_points, set_image, run, get_predictions, optionally overlay.
class KV_EXPORT KVActionUnitNetAPI {
public:
    KVActionUnitNetAPI();
    ~KVActionUnitNetAPI();
    KVActionUnitNetAPI(const KVActionUnitNetAPI&) = delete;
    KVActionUnitNetAPI& operator=(const KVActionUnitNetAPI&) = delete;

    // Binds the embedded action-unit network; 0 on success.
    int init();
    // Whether the points the face is aligned on (rows 30, 36 and 45: the nose tip and the outer eye
    // corners) lie inside a frame of width x height: a face without them gets no action units.
    static bool anchors_in_frame(const std::vector<float>& x, const std::vector<float>& y, int width, int height);
    // Appends the fifteen class names in model order (the vector is not cleared).
    void get_classes(std::vector<std::string>& names);
    // The network's thread count; takes effect when called before init.
    void set_nthreads(const std::uint16_t& n);
    void print_model_info();
    // Row i of the face points is (x[i], y[i]). Lists of different lengths are refused (1, with a
    // message) and the next run fails instead of reading them.
    int set_face_points(const std::vector<float>& x, const std::vector<float>& y);
    // Wraps height rows of width x channels bytes (3-channel BGR) without copying; the buffer must
    // stay valid until run returns.
    void set_image(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                   const std::uint8_t* data);
    // 0, or the code of the failing step (1 for unusable points or image).
    int run();
    // When the last run succeeded, appends one entry per class to the three lists and sets valid;
    // otherwise leaves the record untouched.
    void get_predictions(KVActionUnitPredictions& out);
    // Keeps the last result.
    void reset();
    // Draws the value panel along the bottom of the image.
    void overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                 std::uint8_t* data);

private:
    std::string tag_ = "KV.ActionUnitNetAPI";
    std::unique_ptr<KVActionUnitNet> net_;
};

}  // namespace tvk
