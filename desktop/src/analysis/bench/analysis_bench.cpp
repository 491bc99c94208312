// The desktop's video analysis speed: run_video_analysis (after prepare_analysis) on 1280 x 720,
// 30 fps videos of one face and of five faces made with FFmpeg from real photographs, as times
// real time, beside the library's own frame loop over the same decoded frames (same library
// object, same results-file columns, unpaced). Then a results-file comparison: the same video
// analysed unpaced through the commands and paced as the library paced files before (15 frames
// per second at most) gives the same rows.
//
//   analysis_bench [seconds of video (20)]
//
// Prints plain lines `name: value unit`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AnalysisCommands.h"
#include "QuietLibrary.h"
#include "LibraryRuns.h"
#include "kvtest/face_videos.h"
#include "sdk_bridge.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 30;
constexpr float kLivePacingMs = 1000.0f / 30.0f;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A new library object (detection indices count on over an object's life), initialised.
void fresh_library(const kvdesk::analysis::AnalysisEnv& env) {
  sdk_cleanup();
  kvdesk::analysis::initialize_sdk(json::object(), env);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  kvdesk::analysis::AnalysisEnv env;
  const fs::path root = quietlibrary::start("kv_analysis_bench", env);

  for (int faces : {1, 5}) {
    std::string error;
    const std::string video = kvtest::make_faces_video(root, faces, 1280, 720, kFps, seconds * kFps, error);
    if (video.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const std::string tag = faces == 1 ? "1_face" : std::to_string(faces) + "_faces";

    // The commands, as the analysis workspace calls them (with the command's closing of the file
    // and its fixed pause after the video).
    fresh_library(env);
    kvdesk::analysis::prepare_analysis({{"fps", kFps}, {"outputName", "bench_" + tag}}, env);
    const auto t = Clock::now();
    kvdesk::analysis::run_video_analysis({{"videoPath", video}}, env);
    const double command_s = seconds_since(t);

    // The library's own loop over the same frames, decoded beforehand.
    std::vector<cv::Mat> frames = libraryruns::read_frames(video);
    fresh_library(env);
    const auto t2 = Clock::now();
    libraryruns::analyse(frames, (root / ("library_" + tag + ".csv")).string(), kFps, 0.0f, kLivePacingMs);
    const double library_s = seconds_since(t2);

    std::printf("run_video_analysis_%s: %.2f x real time (%zu frames in %.1f s; target at least %s)\n", tag.c_str(),
                seconds / command_s, frames.size(), command_s, faces == 1 ? "3" : "1.5");
    std::printf("library_loop_alone_%s: %.2f x real time (decoded frames, unpaced)\n", tag.c_str(),
                seconds / library_s);
    std::fflush(stdout);
  }

  // Paced and unpaced: the same rows.
  {
    std::string error;
    const std::string video = kvtest::make_faces_video(root / "paced", 2, 1280, 720, kFps, 3 * kFps, error);
    if (video.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    fresh_library(env);
    const json unpaced = kvdesk::analysis::prepare_analysis({{"fps", kFps}, {"outputName", "unpaced"}}, env);
    kvdesk::analysis::run_video_analysis({{"videoPath", video}}, env);
    fresh_library(env);
    std::vector<cv::Mat> frames = libraryruns::read_frames(video);
    const std::string paced = (root / "paced.csv").string();
    libraryruns::analyse(frames, paced, kFps, 1000.0f / 15.0f, kLivePacingMs);
    const std::vector<std::string> a = libraryruns::lines(unpaced.get<std::string>());
    const std::vector<std::string> b = libraryruns::lines(paced);
    size_t differing = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) differing += a[i] != b[i] ? 1 : 0;
    std::printf("results_rows_unpaced: %zu rows (2 faces, %zu frames; the header not counted)\n",
                a.empty() ? 0 : a.size() - 1, frames.size());
    std::printf("results_rows_paced: %zu rows (at most 15 frames per second)\n", b.empty() ? 0 : b.size() - 1);
    std::printf("results_rows_differing: %zu rows\n", differing);
  }
  sdk_cleanup();
  fs::remove_all(root);
  return 0;
}
