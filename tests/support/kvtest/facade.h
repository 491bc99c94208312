#pragma once
// Frames through the library's public facade, as a caller with its own image buffers drives it.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "api/QuorinAPI.h"

namespace kvtest {

// One BGR frame (handed over as a copy, the caller's own buffer) and one run.
inline void run_frame(tvk::QuorinAPI& api, const cv::Mat& bgr) {
    cv::Mat frame = bgr.clone();
    api.set_image(static_cast<std::uint16_t>(frame.cols), static_cast<std::uint16_t>(frame.rows), frame.data,
                  tvk::QuorinImageType::BGR, false);
    api.run();
}

// The same, with what the facade reported for that frame.
inline std::vector<tvk::QuorinPredictions> run_frame_and_report(tvk::QuorinAPI& api, const cv::Mat& bgr) {
    run_frame(api, bgr);
    std::vector<tvk::QuorinPredictions> faces;
    api.get_predictions(faces);
    return faces;
}

}  // namespace kvtest
