#pragma once
// Frames through the library's public facade, as a caller with its own image buffers drives it.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "api/QuorinAPI.h"
#include "kvtest/log_level.h"

namespace kvtest {

// A facade set up for a run into a results file and initialised (init's code): its neutral-face store
// in dir/neutral, at most max_faces faces tracked (0: the library's default) and no pacing between
// frames. The log level is process-wide and stays the caller's: a test that wants a quiet console
// holds a ResultsLog (or a LogLevel) for its scope, which gives the level back at its end.
inline int init_for_results(tvk::QuorinAPI& api, const std::filesystem::path& dir, int max_faces = 0) {
    api.set_neutral_data_directory((dir / "neutral").string());
    if (max_faces > 0) api.set_max_faces_to_track(max_faces);
    api.set_min_process_time(0.0f);
    return api.init();
}

// Errors only on the console while a results run lasts.
class ResultsLog : public LogLevel {
public:
    ResultsLog() : LogLevel(tvk::KV_LOG_ERRORS) {}
};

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
