// Face videos and frames made at test time from a real face photograph
// (Debian's libdlib19.1 examples) with FFmpeg; nothing is committed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/Base64.h"

namespace facevideo {

namespace fs = std::filesystem;

inline const char* kPhoto = "/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg";

// The left person's face (annotated box 125, 65, 90 x 91) with a margin, its
// neighbour's face painted over, scaled to `side` pixels square.
inline cv::Mat face_patch(int side) {
  const cv::Mat photo = cv::imread(kPhoto);
  if (photo.empty()) return {};
  cv::Mat patch = photo(cv::Rect(80, 20, 180, 180)).clone();
  patch(cv::Rect(142, 0, 38, 180)).setTo(cv::Scalar(90, 90, 90));
  cv::resize(patch, patch, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
  return patch;
}

// One frame of width x height, grey, with the face (side pixels) at (x, y).
inline cv::Mat face_frame(int width, int height, int side, int x, int y) {
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(90, 90, 90));
  const cv::Mat patch = face_patch(side);
  if (patch.empty()) return {};
  patch.copyTo(frame(cv::Rect(x, y, side, side) & cv::Rect(0, 0, width, height)));
  return frame;
}

// A video of `frames` frames at 15 fps, width x height, with the face of `side`
// pixels drifting slowly across the middle. Encoded as H.264 when `h264`, else
// Motion JPEG. Returns the path, or empty with `error` set.
inline std::string make_face_video(const fs::path& dir, int width, int height, int side, int frames, bool h264,
                                   std::string& error) {
  const fs::path patch_file = dir / ("face_" + std::to_string(side) + ".png");
  const cv::Mat patch = face_patch(side);
  if (patch.empty()) {
    error = std::string("missing ") + kPhoto + " (package libdlib19.1)";
    return {};
  }
  cv::imwrite(patch_file.string(), patch);
  const fs::path out = dir / ("face_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                              std::to_string(frames) + (h264 ? ".mp4" : ".avi"));
  const int cx = (width - side) / 2, cy = (height - side) / 2;
  const std::string motion = "overlay=x='" + std::to_string(cx) + "+" + std::to_string(width / 20) +
                             "*sin(t*0.8)':y='" + std::to_string(cy) + "+" + std::to_string(height / 40) +
                             "*sin(t*1.3)'";
  const std::string codec =
      h264 ? "-c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p" : "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=0x5a5a5a:s=" + std::to_string(width) + "x" +
      std::to_string(height) + ":r=15 -loop 1 -i '" + patch_file.string() + "' -filter_complex \"[0][1]" + motion +
      "\" -frames:v " + std::to_string(frames) + " " + codec + " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    error = "ffmpeg failed: " + cmd;
    return {};
  }
  return out.string();
}

// A frame as the live view sends it: a JPEG data URL.
inline std::string frame_text(const cv::Mat& frame) {
  std::vector<uchar> jpg;
  cv::imencode(".jpg", frame, jpg, {cv::IMWRITE_JPEG_QUALITY, 92});
  return "data:image/jpeg;base64," +
         kvdesk::base64_encode(std::string_view(reinterpret_cast<const char*>(jpg.data()), jpg.size()));
}

}  // namespace facevideo
