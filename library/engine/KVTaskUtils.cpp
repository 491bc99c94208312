/*
 * Stateless helpers that pick and repair face boxes and measure eyes on 68-point landmarks. The
 * landmark functions leave their outputs untouched when they return false.
 */
#include "engine/KVTaskUtils.h"

#include <algorithm>
#include <cmath>

#include "runtime/KVLog.h"

namespace tvk {

namespace {
bool hasArea(const KVBoundingBox& b) { return b.width != 0 && b.height != 0; }

// Indexes without a bounds check, so callers go through hasLandmarks first.
float distance(const KVFacePoints& p, int i, int j) {
    const float dx = p.x_68[i] - p.x_68[j];
    const float dy = p.y_68[i] - p.y_68[j];
    return std::sqrt(dx * dx + dy * dy);
}

bool hasLandmarks(const KVFacePoints& p, size_t n) { return p.x_68.size() >= n && p.y_68.size() >= n; }
}  // namespace

KVBoundingBox chooseFaceBox(const SDKFaceData& cur, const SDKFaceData& prev) {
    if (cur.detection_valid) return cur.detection_box;
    if (hasArea(cur.tracked_box)) return cur.tracked_box;
    if (prev.detection_valid) return prev.detection_box;
    if (hasArea(prev.tracked_box)) return prev.tracked_box;
    return KVBoundingBox{};
}

KVBoundingBox clampFaceBox(const KVBoundingBox& box) {
    KVBoundingBox b = box;
    // Has to come before x is clamped, as it needs the negative part: x -10 with width 50 becomes
    // x 0 with width 40.
    b.width += std::min(b.x, 0);
    b.height += std::min(b.y, 0);
    b.x = std::max(b.x, 0);
    b.y = std::max(b.y, 0);
    if (b.width <= 0 || b.height <= 0) {
        KV_WARN("KVTask",
                "Warning: Invalid bounding box for face detection, x: %d, y: %d, width: %d, height: %d (API can't "
                "handle values <= 0), setting to (0,0,1,1)",
                b.x, b.y, b.width, b.height);
        return KVBoundingBox{0, 0, 1, 1};
    }
    return b;
}

bool eyeAspectRatios(const KVFacePoints& p, float& a, float& b) {
    if (!hasLandmarks(p, 48)) return false;
    // Two lid-to-lid heights over twice the corner-to-corner width: heights of 4 and 4 on a width
    // of 16 give 0.25.
    a = (distance(p, 44, 46) + distance(p, 43, 47)) / (2.0f * distance(p, 42, 45));
    b = (distance(p, 38, 40) + distance(p, 37, 41)) / (2.0f * distance(p, 36, 39));
    return true;
}

bool pupilsPosition(const KVFacePoints& p, float& x, float& y) {
    if (!hasLandmarks(p, 48)) return false;
    // Averages the four lid points of one eye, without its corners 42 and 45.
    x = (p.x_68[43] + p.x_68[44] + p.x_68[46] + p.x_68[47]) / 4.0f;
    y = (p.y_68[43] + p.y_68[44] + p.y_68[46] + p.y_68[47]) / 4.0f;
    return true;
}

}  // namespace tvk
