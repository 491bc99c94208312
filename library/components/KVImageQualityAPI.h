#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "components/KVImageQualityRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVImageQuality;

// Whether a face image is usable for analysis (no network): blur, darkness, brightness, uneven
// light, glare on the eyes, near-infrared pictures. Per face and frame: set_face_coordinates,
// set_face_points (when landmarks are known), run on the whole frame, get_predictions.
class KV_EXPORT KVImageQualityAPI {
public:
    KVImageQualityAPI();
    ~KVImageQualityAPI();
    KVImageQualityAPI(const KVImageQualityAPI&) = delete;
    KVImageQualityAPI& operator=(const KVImageQualityAPI&) = delete;

    void set_face_coordinates(const std::uint16_t& x, const std::uint16_t& y, const std::uint16_t& width,
                              const std::uint16_t& height);
    // Row i of the face points is (x[i], y[i]); the landmark path needs the 68-point layout. Lists of
    // different lengths are refused (1, with a message) and the next run fails instead of reading them.
    int set_face_points(const std::vector<float>& x, const std::vector<float>& y);
    // Judges the face in height rows of width 3-channel BGR pixels (not copied); 0 on success, 1 on
    // failure (the result is then not valid).
    int run(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data);
    void get_predictions(KVImageQualityData& out);
    // Writes the picture kind and the failed checks onto the image.
    void overlay(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data,
                 const KVImageQualityData& result);
    // Forgets the box, the points and the result.
    void reset();

private:
    const char* tag_ = "KV.ImageQualityAPI";
    std::unique_ptr<KVImageQuality> checker_;
};

}  // namespace tvk
