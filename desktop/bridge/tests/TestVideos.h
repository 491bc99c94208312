// Test videos made at test time with FFmpeg (never committed).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Debian's dlib example photographs (package libdlib19.1).
inline const fs::path kFaces = "/usr/share/doc/libdlib19.1/examples/faces";

// A short, small video of the example photographs, one after another: at a
// constant 15 frames per second (4 s), or at a variable rate (the photographs
// held for 0.04 to 1.1 s; kVfrFrames frames, about 4.8 s). `args` are FFmpeg's
// codec and container options. Empty on failure.
inline const int kVfrFrames = 16;
inline std::string face_video(const fs::path& dir, const std::string& name, bool variable_rate,
                              const std::string& args) {
  const fs::path out = dir / name;
  const std::string scale =
      "scale=96:72:force_original_aspect_ratio=decrease,pad=96:72:(ow-iw)/2:(oh-ih)/2,format=yuv420p";
  const std::vector<std::string> photos = {"2008_001009", "2008_001322", "2008_002079", "2008_002470",
                                           "2008_002506", "2008_004176", "2009_004587", "2007_007763"};
  std::string input;
  if (variable_rate) {
    const fs::path list = dir / (name + ".txt");
    std::ofstream l(list);
    const char* held[] = {"0.04", "0.3", "0.07", "1.1", "0.05", "0.2", "0.6", "0.1"};
    for (int i = 0; i < kVfrFrames; ++i) {
      l << "file '" << (kFaces / (photos[i % photos.size()] + ".jpg")).string() << "'\n";
      if (i + 1 < kVfrFrames) l << "duration " << held[i % 8] << "\n";
    }
    input = "-f concat -safe 0 -i '" + list.string() + "' -vsync vfr";
  } else {
    input = "-loop 1 -framerate 15 -t 4 -i '" + (kFaces / (photos[0] + ".jpg")).string() + "'";
  }
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + input + " -vf '" + scale + "' " + args +
                          " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return out.string();
}

// A copy of the file's first quarter, as an unfinished download leaves it.
inline std::string first_quarter(const std::string& path) {
  const fs::path p(path);
  const std::string out = (p.parent_path() / ("cut_" + p.filename().string())).string();
  fs::copy_file(path, out, fs::copy_options::overwrite_existing);
  fs::resize_file(out, fs::file_size(out) / 4);
  return out;
}

}  // namespace bridgetest
