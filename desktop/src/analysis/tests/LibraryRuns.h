// A video analysed by the library's own frame loop, beside the desktop's
// commands: the same library object as the bridge's, the same results-file
// columns, frames read with OpenCV as the bridge reads them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "api/QuorinAPI.h"
#include "sdk_bridge_internal.h"

namespace libraryruns {

inline tvk::KVCSVConfig all_groups() {
  tvk::KVCSVConfig c;
  c.frame_info = c.face_id = c.face_detection = c.head_position = c.head_orientation = c.face_landmarks = c.gaze =
      c.action_units = c.affect = c.imho = c.face_image_quality = c.emotion_zone = c.vvad = c.avad = c.attention =
          c.confusion = c.interaction_engagement = true;
  return c;
}

inline std::vector<cv::Mat> read_frames(const std::string& video) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture cap(video, cv::CAP_FFMPEG);
  for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
  return frames;
}

// Analyses the frames into `csv` with the bridge's library object: reset, the
// frame rate, every column group, set_image and run per frame with the given
// minimum process time (milliseconds), then the closing of the file. The
// object's minimum process time is put back to `restore_ms` afterwards.
inline bool analyse(std::vector<cv::Mat>& frames, const std::string& csv, float fps, float min_process_ms,
                    float restore_ms) {
  return kvbridge::with_library([&](tvk::QuorinAPI& api) {
    api.reset();
    api.set_video_fps(fps);
    api.set_output_path(csv);
    api.start_write(all_groups());
    api.set_min_process_time(min_process_ms);
    for (cv::Mat& f : frames) {
      api.set_image(static_cast<std::uint16_t>(f.cols), static_cast<std::uint16_t>(f.rows), f.data,
                    tvk::QuorinImageType::BGR, false);
      api.run();
    }
    api.set_min_process_time(restore_ms);
    api.stop_write();
  });
}

inline std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace libraryruns
