// Analysis speed of run_video_analysis on a 1280x720 one-face video with the
// library's minimum process time set to 0, beside the library's own run loop
// over the same decoded frames (same library object, same results-file
// columns, same run). Figures as plain lines `name: value unit`.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "AnalysisCommands.h"
#include "FaceVideos.h"
#include "api/QuorinAPI.h"
#include "sdk_bridge.h"
#include "sdk_bridge_internal.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

tvk::KVCSVConfig all_groups() {
  tvk::KVCSVConfig c;
  c.frame_info = c.face_id = c.face_detection = c.head_position = c.head_orientation = c.face_landmarks = c.gaze =
      c.action_units = c.affect = c.imho = c.face_image_quality = c.emotion_zone = c.vvad = c.avad = c.attention =
          c.confusion = c.interaction_engagement = true;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 900;  // one minute of 15-fps video
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const fs::path root = fs::temp_directory_path() / ("kv_analysis_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  kvdesk::analysis::AnalysisEnv env;
  env.data_dir = [&] { return root / "appdata"; };

  std::string error;
  const std::string video = facevideo::make_face_video(root, 1280, 720, 320, frames, true, error);
  if (video.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The same frames, decoded once, for the library's own loop.
  std::vector<cv::Mat> decoded;
  double decode_s = 0;
  {
    const auto t = Clock::now();
    cv::VideoCapture cap(video, cv::CAP_FFMPEG);
    cv::Mat f;
    while (cap.read(f)) decoded.push_back(f.clone());
    decode_s = seconds_since(t);
  }
  kvdesk::analysis::initialize_sdk(json::object(), env);
  kvbridge::with_library([](tvk::QuorinAPI& api) {
    api.set_min_process_time(0.0f);
    api.set_log_level(1);
  });

  double best_library = 0, best_command = 0, best_loop = 0;
  for (int round = 0; round < rounds; ++round) {
    // The library's own loop: reset, results file with every column group, set_image and run per frame.
    double library_s = 0;
    kvbridge::with_library([&](tvk::QuorinAPI& api) {
      api.reset();
      api.set_video_fps(15.0f);
      api.set_output_path((root / "library.csv").string());
      api.start_write(all_groups());
      const auto t = Clock::now();
      for (cv::Mat& f : decoded) {
        api.set_image(static_cast<uint16_t>(f.cols), static_cast<uint16_t>(f.rows), f.data, tvk::QuorinImageType::BGR,
                      false);
        api.run();
      }
      library_s = seconds_since(t);
      api.stop_write();
    });

    // The command: prepare_analysis, then run_video_analysis (reading, scaling, handing over, analysing,
    // stopping the results file, and its fixed 500 ms pause).
    kvdesk::analysis::prepare_analysis({{"fps", 15}, {"outputName", "bench"}}, env);
    kvbridge::with_library([](tvk::QuorinAPI& api) { api.set_min_process_time(0.0f); });
    const auto t = Clock::now();
    kvdesk::analysis::run_video_analysis({{"videoPath", video}}, env);
    const double command_s = seconds_since(t);

    // The bridge's video loop alone (without the command's closing of the file and pause).
    kvdesk::analysis::prepare_analysis({{"fps", 15}, {"outputName", "bench_loop"}}, env);
    const auto t2 = Clock::now();
    sdk_process_video_file(video.c_str());
    const double loop_s = seconds_since(t2);
    sdk_stop_write();

    const double n = static_cast<double>(decoded.size());
    best_library = std::max(best_library, n / library_s);
    best_command = std::max(best_command, n / command_s);
    best_loop = std::max(best_loop, n / loop_s);
  }
  std::printf("frames: %zu frames\n", decoded.size());
  std::printf("video_decode_fps: %.1f fps\n", static_cast<double>(decoded.size()) / decode_s);
  std::printf("library_run_loop_fps: %.1f fps\n", best_library);
  std::printf("bridge_video_loop_fps: %.1f fps\n", best_loop);
  std::printf("bridge_video_loop_overhead: %.1f %%\n", 100.0 * (best_library / best_loop - 1.0));
  std::printf("run_video_analysis_fps: %.1f fps\n", best_command);
  std::printf("run_video_analysis_overhead: %.1f %% (with the command's fixed 500 ms pause after the video)\n",
              100.0 * (best_library / best_command - 1.0));
  sdk_cleanup();
  fs::remove_all(root);
  return 0;
}
