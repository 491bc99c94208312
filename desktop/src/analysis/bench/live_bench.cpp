// The live loop's speed: 640 x 360 camera frames of one real face (a clip made with FFmpeg from a
// libdlib19.1 example photograph), each a JPEG at the live view's quality, sent one at a time to
// process_live_frame through the program's loopback transport, as the live view sends them.
// Beside it: the same frames through the command inside this process (no transport), and where
// the command's time goes.
//
//   live_bench [seconds]
//
// Prints plain lines `name: value unit`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "AnalysisCommands.h"
#include "FrameImage.h"
#include "LiveFrameRecord.h"
#include "core/Base64.h"
#include "kvtest/face_videos.h"
#include "api/QuorinAPI.h"
#include "sdk_bridge.h"
#include "sdk_bridge_internal.h"
#include "support/ServedApp.h"
#include "kvtest/stats.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using kvtest::median;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The frames as the live view sends them: the Base64 text of a JPEG of quality 0.4.
std::vector<std::string> camera_frames(const fs::path& dir, std::string& error) {
  const std::string clip = kvtest::make_faces_video(dir, 1, 640, 360, 30, 90, error);
  std::vector<std::string> out;
  if (clip.empty()) return out;
  cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
  for (cv::Mat f; cap.read(f);) {
    std::vector<uchar> jpg;
    cv::imencode(".jpg", f, jpg, {cv::IMWRITE_JPEG_QUALITY, 40});
    out.push_back(kvdesk::base64_encode(std::string_view(reinterpret_cast<const char*>(jpg.data()), jpg.size())));
  }
  if (out.empty()) error = "the clip " + clip + " did not read back";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 15.0;
  const fs::path root = fs::temp_directory_path() / ("kv_live_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  std::string error;
  const std::vector<std::string> frames = camera_frames(root, error);
  if (frames.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  // Through the program's loopback transport, one request in flight.
  double loopback_fps = 0.0;
  std::vector<double> trips, transport;
  size_t with_face = 0;
  {
    kvtest::ServedApp app(root / "served");
    const kvtest::Reply init = app.invoke("initialize_sdk");
    if (!init.ok) {
      std::fprintf(stderr, "initialize_sdk failed: %s\n", init.error.c_str());
      return 1;
    }
    httplib::Client client = app.client();
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as browsers do
    const httplib::Headers auth = {{"Authorization", "Bearer " + app.token()}};
    auto send = [&](const std::string& frame, bool& face) {
      const auto res =
          client.Post("/invoke/process_live_frame", auth, json{{"frame", frame}}.dump(), "application/json");
      if (!res || res->status != 200) return false;
      const json body = json::parse(res->body, nullptr, false);
      if (!body.is_object() || !body.value("ok", false)) return false;
      face = body["value"].value("faceDetected", false);
      return true;
    };
    bool face = false;
    for (size_t i = 0; i < 30; ++i) send(frames[i % frames.size()], face);  // the face is found and followed
    size_t n = 0;
    const auto t0 = Clock::now();
    while (ms_since(t0) < seconds * 1000.0) {
      const auto t = Clock::now();
      if (!send(frames[n % frames.size()], face)) {
        std::fprintf(stderr, "process_live_frame failed through the transport\n");
        return 1;
      }
      trips.push_back(ms_since(t));
      with_face += face ? 1 : 0;
      ++n;
    }
    loopback_fps = static_cast<double>(n) * 1000.0 / ms_since(t0);

    // The transport alone: a command that does nothing, with a body of a frame's size.
    const std::string padding(frames[0].size(), 'x');
    for (int i = 0; i < 200; ++i) {
      const auto t = Clock::now();
      const auto res =
          client.Post("/invoke/plugin:app|version", auth, json{{"padding", padding}}.dump(), "application/json");
      if (!res || res->status != 200) break;
      transport.push_back(ms_since(t));
    }
  }

  // The same frames through the command in this process, and its steps timed one by one.
  kvdesk::analysis::AnalysisEnv env;
  env.data_dir = [&] { return root / "appdata"; };
  ::setenv("HOME", (root / "home").c_str(), 1);
  sdk_version();
  kvbridge::with_library([](tvk::QuorinAPI& api) { api.set_log_level(1); });
  kvdesk::analysis::initialize_sdk(json::object(), env);
  for (size_t i = 0; i < 30; ++i) kvdesk::analysis::process_live_frame({{"frame", frames[i % frames.size()]}}, env);
  std::vector<double> command, base64, jpeg, analysis, record, text;
  size_t n = 0;
  const auto t0 = Clock::now();
  while (ms_since(t0) < seconds * 1000.0) {
    const std::string& frame = frames[n % frames.size()];
    auto t = Clock::now();
    const json value = kvdesk::analysis::process_live_frame({{"frame", frame}}, env);
    (void)value.dump();
    command.push_back(ms_since(t));
    t = Clock::now();
    const std::string bytes = kvdesk::analysis::decode_base64(kvdesk::analysis::frame_payload(frame));
    base64.push_back(ms_since(t));
    t = Clock::now();
    kvdesk::analysis::FrameImage image = kvdesk::analysis::decode_frame_image(bytes);
    jpeg.push_back(ms_since(t));
    t = Clock::now();
    sdk_process_raw_frame(image.width, image.height, image.bgr.data());
    analysis.push_back(ms_since(t));
    t = Clock::now();
    const kvdesk::analysis::LiveFrameResult r = kvdesk::analysis::read_live_frame_result();
    const json j = kvdesk::analysis::to_json(r);
    record.push_back(ms_since(t));
    t = Clock::now();
    const std::string dumped = j.dump();
    text.push_back(ms_since(t));
    ++n;
  }
  sdk_cleanup();

  std::printf("live_loopback_fps: %.1f fps (640x360, one face; %zu of %zu answers with the face; target at least 25)\n",
              loopback_fps, with_face, trips.size());
  std::printf("live_command_in_process_fps: %.1f fps\n", 1000.0 / median(command));
  std::printf("live_loopback_round_trip_ms: %.2f ms (median)\n", median(trips));
  std::printf("live_command_in_process_ms: %.2f ms (median)\n", median(command));
  std::printf("live_transport_alone_round_trip_ms: %.3f ms (median; a command that does nothing, same body size)\n",
              median(transport));
  std::printf("live_step_base64_decode_ms: %.3f ms\n", median(base64));
  std::printf("live_step_jpeg_decode_ms: %.3f ms\n", median(jpeg));
  std::printf("live_step_analysis_ms: %.3f ms (set_image, run and its pacing to the camera's 30 fps)\n",
              median(analysis));
  std::printf("live_step_record_ms: %.3f ms\n", median(record));
  std::printf("live_step_json_text_ms: %.3f ms\n", median(text));
  fs::remove_all(root);
  return 0;
}
