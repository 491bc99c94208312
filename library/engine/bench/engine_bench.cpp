// Frames per second of SDK::run with five faces whose tracking takes a fixed time, on the
// four-worker pool and with the same frame loop on one worker; and the CPU an idle pool uses.
// Prints `name: value unit` lines.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine_doubles.h"
#include "runtime/KVLog.h"

using namespace tvk;
using namespace tvk::testing_doubles;

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double framesPerSecond(size_t workers, std::chrono::microseconds tracking_time, int frames) {
    EngineFixture fx;
    fx.script->tracking_time = tracking_time;
    fx.script->default_boxes = {
        {10, 10, 150, 150}, {170, 10, 150, 150}, {330, 10, 150, 150}, {10, 200, 150, 150}, {170, 200, 150, 150}};
    SDKFactories factories = fx.factories();
    factories.pool_threads = workers;
    SDK sdk(factories);
    fx.script->ctx = &sdk.context();
    sdk.set_min_process_time(0.0f);
    if (sdk.init() != 0) {
        std::fprintf(stderr, "engine init failed\n");
        std::exit(1);
    }
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(90));
    auto run = [&] {
        sdk.set_image(image, 1.0f);
        sdk.run();
    };
    for (int i = 0; i < 3; ++i) run();  // faces found and followed
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sdk.pipelines().getActivePipelines().size() != 5) {
        std::fprintf(stderr, "expected five faces\n");
        std::exit(1);
    }
    return frames / seconds;
}

}  // namespace

int main() {
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
    const int frames = 60;
    for (int tracking_ms : {5, 20}) {
        const auto t = std::chrono::milliseconds(tracking_ms);
        const double parallel = framesPerSecond(4, t, frames);
        const double serial = framesPerSecond(1, t, frames);
        std::printf("engine_run_5_faces_tracking_%dms_pool4: %.2f fps\n", tracking_ms, parallel);
        std::printf("engine_run_5_faces_tracking_%dms_serial: %.2f fps\n", tracking_ms, serial);
        std::printf("engine_run_5_faces_tracking_%dms_speedup: %.3f x\n", tracking_ms, parallel / serial);
    }
    // Five equal jobs on four workers take two rounds, one job each on a single worker takes five.
    std::printf("engine_run_5_faces_speedup_bound_4_workers: %.3f x\n", 5.0 / 2.0);

    {
        ThreadPool pool;
        pool.start(4);
        const double c0 = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double c1 = cpuSeconds();
        std::printf("thread_pool_idle_4_workers_cpu: %.3f ms/s\n", (c1 - c0) * 1000.0);
    }
    return 0;
}
