#pragma once

#include <cstdint>
#include <vector>

namespace tvk {

// A face box in pixels of the image given to the detector.
struct KVBoundingBox {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const KVBoundingBox&) const = default;
};

// Result of one detection: every kept box (detector order), the chosen main face and whether
// the result can be used.
struct KVFaceDetection {
    std::vector<KVBoundingBox> boxes;
    KVBoundingBox main_box;
    bool valid = false;
};

}  // namespace tvk
