#pragma once

#include <cstdint>
#include <memory>

#include "components/KVFaceDetectRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVFaceDetect;

// Detector kinds; only YuNet creates a detector.
enum KVFaceDetectorType : int {
    KV_FACE_DETECTOR_YUNET = 4,
};

// Face detection for the engine: finds the faces of a frame, keeps those whose
// box is large enough to analyse, and names the main face.
class KV_EXPORT KVFaceDetectAPI {
public:
    static constexpr int RCODE_OK = 0;
    static constexpr int RCODE_ERROR = 1;
    static constexpr int RCODE_OK_NO_DETECTION = 3;

    // A box is large enough when width² + height² exceeds this (a diagonal of
    // at least 141 pixels).
    static constexpr std::uint32_t kMinimumSquaredDiagonal = 19880;

    explicit KVFaceDetectAPI(KVFaceDetectorType type = KV_FACE_DETECTOR_YUNET);
    ~KVFaceDetectAPI();
    KVFaceDetectAPI(const KVFaceDetectAPI&) = delete;
    KVFaceDetectAPI& operator=(const KVFaceDetectAPI&) = delete;

    int init();
    void set_nthreads(const std::uint16_t& n);
    void set_largest_face_enabled(bool enabled);
    void set_maximum_number_faces(int n);

    // Detects faces in a packed 8-bit image of 1, 3 (BGR) or 4 (BGRA) channels.
    // 0: result holds the usable boxes and the main box (boxes may reach past the
    // image's edge: a face partly out of the picture is a face); 1: detection
    // failed (result untouched); 3: no face, or none large enough.
    int detect(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
               std::uint8_t* data, KVFaceDetection& result);
    void reset();

    // Draws a valid detection into the caller's image (same layout as detect).
    void overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                 std::uint8_t* data, const KVFaceDetection& detection);
    // Draws the last detection onto the last frame given to detect.
    void overlay();

private:
    friend struct KVFaceDetectTestAccess;

    const char* tag = "KV.FaceDetectAPI";
    std::unique_ptr<KVFaceDetect> detector;
    KVFaceDetectorType type;
};

}  // namespace tvk
