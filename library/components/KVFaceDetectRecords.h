#pragma once

#include <cstdint>
#include <vector>

namespace tvk {

// A face box in pixels of the image the detector was given.
struct KVBoundingBox {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const KVBoundingBox&) const = default;
};

// One detection: every usable face box, the main face among them, and whether
// the result may be used at all.
struct KVFaceDetection {
    std::vector<KVBoundingBox> boxes;
    KVBoundingBox main_box;
    bool valid = false;
};

// Detector kinds; only YuNet creates a detector.
enum KVFaceDetectorType : int {
    KV_FACE_DETECTOR_YUNET = 4,
};

}  // namespace tvk
