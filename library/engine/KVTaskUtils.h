#pragma once

#include <cstdint>

#include "components/SDKFaceData.h"

namespace tvk {

// The face box for the tracker: the current detection, the current tracked box, the previous
// detection, the previous tracked box (boxes with a zero side are skipped), else all zeros.
KVBoundingBox chooseFaceBox(const SDKFaceData& cur, const SDKFaceData& prev);

// Moves a box that starts left of or above the image inside it, shrinking it by the part that was
// outside. A box left without area is reported (tag "KVTask") and replaced by (0, 0, 1, 1), since
// the components cannot handle sides of 0 or less.
KVBoundingBox clampFaceBox(const KVBoundingBox& box);

// Eye aspect ratios of the landmark set (68-point numbering): a from points 42-47, b from 36-41.
// False when the set holds fewer than 48 points.
bool eyeAspectRatios(const KVFacePoints& points, float& a, float& b);

// Mean of landmark x (and y) at 43, 44, 46 and 47; false with fewer than 48 points.
bool pupilsPosition(const KVFacePoints& points, float& x, float& y);

// later - earlier in milliseconds; 0 when the clock went backwards.
inline uint64_t timestampDifference(uint64_t later, uint64_t earlier) { return later >= earlier ? later - earlier : 0; }

}  // namespace tvk
