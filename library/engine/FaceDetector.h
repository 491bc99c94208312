#pragma once

#include <cstdint>

#include "components/KVFaceDetectRecords.h"

namespace tvk {

// What the engine needs from its face detector. The product implementation forwards to the
// detector component's facade.
class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    virtual int init() = 0;
    virtual void set_nthreads(const uint16_t& n) = 0;
    virtual void set_maximum_number_faces(int n) = 0;
    virtual int detect(const uint16_t& width, const uint16_t& height, const uint16_t& channels, uint8_t* data,
                       KVFaceDetection& result) = 0;
    virtual void reset() = 0;
};

}  // namespace tvk
