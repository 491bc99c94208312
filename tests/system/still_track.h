#pragma once
// The library's tracker on a still photograph, as a still video runs it: three frames from a
// starting box (a detector's box), each placing the crop from the previous frame's points.

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "components/KVFaceDetectAPI.h"
#include "components/KVFaceTrackNetAPI.h"

namespace tvk {

// Mean distance of the tracker's 68 points from an annotation, over the annotation's outer-eye-corner
// distance (points 36 and 45).
inline double normalised_error(const KVFacePoints& points, const std::vector<cv::Point2f>& truth) {
    double sum = 0;
    for (size_t i = 0; i < 68; ++i) sum += std::hypot(points.x_68[i] - truth[i].x, points.y_68[i] - truth[i].y);
    return sum / 68.0 / cv::norm(truth[36] - truth[45]);
}

// One frame through the tracker: its points and head angles.
inline void track_frame(KVFaceTrackNetAPI& tracker, const cv::Mat& frame, KVFacePoints& points,
                        KVFaceOrientation& orientation) {
    KVFacePosition position;
    points = KVFacePoints{};
    orientation = KVFaceOrientation{};
    tracker.set_image(static_cast<std::uint16_t>(frame.cols), static_cast<std::uint16_t>(frame.rows), 3, frame.data);
    tracker.get_predictions(points, orientation, position);
}

// Answers the points and head angles of the third frame; false when a frame has no valid
// 68-point shape (and, with need_orientation, no valid head angles).
inline bool track_still(KVFaceTrackNetAPI& tracker, const cv::Mat& frame, int x, int y, int width, int height,
                        KVFacePoints& points, KVFaceOrientation& orientation, bool need_orientation) {
    tracker.reset();
    tracker.set_face_coordinates(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                 static_cast<std::int16_t>(width), static_cast<std::int16_t>(height));
    for (int step = 0; step < 3; ++step) {
        track_frame(tracker, frame, points, orientation);
        if (!points.valid || points.x_68.size() != 68 || (need_orientation && !orientation.valid)) return false;
    }
    return true;
}

// Every face box the library's detector finds in a photograph (up to 100, not only the largest);
// empty when the detector cannot start or the detection fails.
inline std::vector<KVBoundingBox> detect_all_faces(const cv::Mat& image) {
    KVFaceDetectAPI detector;
    detector.set_largest_face_enabled(false);
    detector.set_maximum_number_faces(100);
    KVFaceDetection detected;
    if (detector.init() != 0 || detector.detect(static_cast<std::uint16_t>(image.cols),
                                                static_cast<std::uint16_t>(image.rows), 3, image.data, detected) != 0)
        return {};
    return detected.boxes;
}

}  // namespace tvk
