// Stress benchmark of the loopback transport: the real program, 200 clients at
// once for 60 s (or --seconds N), each on its own kept-alive connection, each
// asking cheap commands and sending real live frames (a face from Debian's
// dlib examples, 640 x 480 JPEG as the live view sends it) in turn.
//
//   desktop_stress_bench [--seconds N] [--clients N]
//   cmake --build build --target desktop_stress     (the same, 60 s)
//
// Prints `name: value unit` lines: requests served and failed (a failure is an
// error answer or no answer within 30 s), the slowest answer of each kind
// beside the median, and the program's peak memory beside its memory at start.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FaceVideos.h"
#include "support/ServedApp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A field of /proc/PID/status in MiB.
double status_mib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0;
}

struct Times {
  std::mutex mutex;
  std::vector<double> ms;
  void add(double v) {
    std::lock_guard lock(mutex);
    ms.push_back(v);
  }
  double max() {
    std::lock_guard lock(mutex);
    return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  }
  double median() {
    std::lock_guard lock(mutex);
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, clients = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  if (!std::filesystem::exists(facevideo::kPhoto)) {
    std::printf("skipped: %s is missing (Debian package libdlib19.1)\n", facevideo::kPhoto);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  kvtest::TempDir tmp;
  kvtest::ServedApp app(tmp.path());
  const std::string token = app.token();
  const int port = app.port();
  const std::string frame = facevideo::frame_text(facevideo::face_frame(640, 480, 240, 200, 120));
  const std::string frame_body = nlohmann::json{{"frame", frame}}.dump();
  {
    auto c = app.client();
    auto init = c.Post("/invoke/initialize_sdk", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    if (!init || init->body.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "initialize_sdk failed: %s\n", init ? init->body.c_str() : "no answer");
      return 1;
    }
  }
  const double start_mib = status_mib(app.pid(), "VmRSS:");

  std::atomic<long> served{0}, failed{0};
  Times cheap, live;
  std::atomic<bool> sampling{true};
  double peak_mib = start_mib;
  std::thread sampler([&] {
    while (sampling) {
      peak_mib = std::max(peak_mib, status_mib(app.pid(), "VmRSS:"));
      std::this_thread::sleep_for(100ms);
    }
  });

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_read_timeout(30, 0);
      c.set_connection_timeout(30, 0);
      const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
      for (int k = i; Clock::now() < end; ++k) {
        // Every fourth request of a client is a live frame.
        const bool is_frame = k % 4 == 0;
        const auto t0 = Clock::now();
        auto res = is_frame ? c.Post("/invoke/process_live_frame", auth, frame_body, "application/json")
                            : c.Post(k % 2 ? "/invoke/get_remembered_email" : "/invoke/plugin:app%7Cversion", auth,
                                     "{}", "application/json");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (res && res->status == 200 && res->body.rfind("{\"ok\":true", 0) == 0) {
          ++served;
          (is_frame ? live : cheap).add(ms);
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  sampling = false;
  sampler.join();

  std::printf("stress_clients: %d clients\n", clients);
  std::printf("stress_duration: %d s\n", seconds);
  std::printf("stress_requests_served: %ld requests\n", served.load());
  std::printf("stress_requests_failed: %ld requests\n", failed.load());
  std::printf("stress_slowest_cheap_answer: %.1f ms\n", cheap.max());
  std::printf("stress_median_cheap_answer: %.1f ms\n", cheap.median());
  std::printf("stress_slowest_live_frame_answer: %.1f ms\n", live.max());
  std::printf("stress_median_live_frame_answer: %.1f ms\n", live.median());
  std::printf("stress_peak_memory: %.1f MiB\n", peak_mib);
  std::printf("stress_memory_at_start: %.1f MiB\n", start_mib);
  return failed.load() == 0 ? 0 : 1;
}
