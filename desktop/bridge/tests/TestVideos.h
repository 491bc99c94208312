// Test videos made at test time with FFmpeg (never committed).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace bridgetest {

namespace fs = std::filesystem;

inline fs::path scratch_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("kv_bridge_" + name + "_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A synthetic video of `frames` frames of width x height at 15 fps; empty on failure.
// Odd sizes are stored losslessly (FFV1, 4:4:4), others as Motion JPEG.
inline std::string make_video(const fs::path& dir, int width, int height, int frames) {
  const bool odd = (width % 2) != 0 || (height % 2) != 0;
  const fs::path out = dir / ("v_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                              std::to_string(frames) + (odd ? ".mkv" : ".avi"));
  if (fs::exists(out)) return out.string();
  const std::string codec = odd ? "-c:v ffv1 -pix_fmt yuv444p" : "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
      std::to_string(height) + ":rate=15 -frames:v " + std::to_string(frames) + " " + codec + " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return out.string();
}

}  // namespace bridgetest
