#pragma once

#include <cstdint>

namespace tvk {

// Image-quality verdict of one face: nine one-byte flags (0 or 1).
struct KVImageQualityData {
    uint8_t acceptable = 0;
    uint8_t blurry = 0;
    uint8_t too_dark = 0;
    uint8_t too_bright = 0;
    uint8_t uneven_illumination = 0;
    uint8_t glare = 0;
    uint8_t eyes_blurred = 0;
    uint8_t nir = 0;
    uint8_t valid = 0;
};

}  // namespace tvk
