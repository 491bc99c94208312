// Speed of the library with the networks it ships, uncapped, every analysis on, results file
// written: frames per second for 1, 3 and 5 faces on 1280 x 720 videos made with FFmpeg from
// real photographs, the process's CPU time beside the CPU time of its networks run alone on the
// same inputs as often as the frame loop ran them (video decoding excluded), and the time of init
// with five face slots beside init with one (each in a fresh process).
//
//   library_speed_bench [--frames N] [--faces 1,3,5] [--init-rounds N] [--results DIR] [--one-job-per-face]
//                       [--replay-threads N]
//
// --one-job-per-face runs every face's pass as one pool job (no work split across workers), as a
// reference for the split's speed and results.
// --results keeps the results files (faces_N.csv) in DIR, to compare two builds row by row;
// --init-rounds 0 leaves init out.
// --replay-threads N (4, the pool's workers) replays the networks a second time on N threads at
// once, beside the replay one run after another on one thread; 1 leaves it out.
// Prints plain lines `name: value unit`.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "api/QuorinAPI.h"
#include "engine/SDK.h"
#include "kv_models.h"
#include "kvtest/face_videos.h"
#include "runtime/KVLog.h"
#include "runtime/KVONNXTrace.h"
#include "kvtest/stats.h"

extern char** environ;

namespace tvk {
// The engine behind the facade, for the reference run without split jobs.
struct QuorinAPITestAccess {
    static SDK& engine(QuorinAPI& api) { return *api.sdk; }
};
}  // namespace tvk

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using kvtest::median;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

tvk::KVCSVConfig allGroups() {
    tvk::KVCSVConfig c;
    c.frame_info = c.face_id = c.face_detection = c.head_position = c.head_orientation = c.face_landmarks = c.gaze =
        c.action_units = c.affect = c.imho = c.face_image_quality = c.emotion_zone = c.vvad = c.avad = c.attention =
            c.confusion = c.interaction_engagement = true;
    return c;
}

// The child's part: one init with n face slots, timed.
int initOnly(int slots) {
    tvk::KVLogAPI::SetLogLevel(tvk::KV_LOG_ERRORS);
    tvk::QuorinAPI api;
    api.set_max_faces_to_track(slots);
    const auto t = Clock::now();
    const int code = api.init();
    const double s = since(t);
    if (code != 0) return 1;
    std::printf("%.6f\n", s);
    return 0;
}

// Init of a fresh process with n slots, in seconds (negative on failure).
double initInFreshProcess(int slots) {
    int fds[2];
    if (pipe(fds) != 0) return -1.0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string n = std::to_string(slots);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--init-only"), const_cast<char*>(n.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1.0;
    }
    std::string out;
    char buf[256];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
    return std::atof(out.c_str());
}

struct NamedModel {
    const char* name;
    tvk::EncryptedModel model;
};

std::string networkName(const unsigned char* model) {
    using namespace tvk::models;
    const NamedModel known[] = {
        {"face_detection", face_detection_model()},
        {"landmarks", face_tracking_model()},
        {"head_pose", head_pose_model()},
        {"action_units", action_units_model()},
        {"gaze", gaze_model()},
        {"affect", affect_model()},
        {"visual_voice", visual_voice_model()},
        {"reidentification", reidentification_model()},
        {"audio_voice", audio_voice_model()},
    };
    for (const auto& k : known)
        if (k.model.data == model) return k.name;
    return "other";
}

struct RunFigures {
    size_t frames = 0;
    double seconds = 0.0;
    double cpu = 0.0;
    size_t faces_tracked = 0;                   // on the last frame
    std::map<std::string, double> networks;     // CPU seconds of each network run alone, one run after another
    std::map<std::string, double> interleaved;  // the same runs in the loop's order, on one thread
    std::map<std::string, double> concurrent;   // the same runs shared by several threads at once
    double concurrent_cpu = 0.0;                // the process's CPU time over that replay
    double runs_at_once = 0.0;                  // runs under way as a run began, on average over the loop's runs
    std::map<std::string, double> in_loop;      // CPU seconds of each network inside the frame loop
    std::map<std::string, uint64_t> runs;
};

bool g_one_job_per_face = false;
int g_replay_threads = 4;

// The recorded runs replayed by `threads` threads at once (or by one), as the pool's workers run
// them: the runs of every network spread evenly over the whole replay (so that each thread goes
// from one network to another as a worker does) and dealt to the threads in turn. Adds each
// network's CPU time (the replaying threads' clocks around its runs) to `cpu` and returns the
// process's CPU time.
double replayConcurrently(std::vector<tvk::onnx_trace::SessionRuns>& record, int threads,
                          std::map<std::string, double>& cpu) {
    struct Slot {
        double at;
        size_t session;
        uint64_t k;
    };
    std::vector<Slot> order;
    for (size_t s = 0; s < record.size(); ++s) {
        if (record[s].samples.empty()) continue;
        for (uint64_t k = 0; k < record[s].runs; ++k)
            order.push_back({(static_cast<double>(k) + 0.5) / static_cast<double>(record[s].runs), s, k});
    }
    std::stable_sort(order.begin(), order.end(), [](const Slot& a, const Slot& b) { return a.at < b.at; });
    std::vector<std::vector<double>> per_thread(static_cast<size_t>(threads), std::vector<double>(record.size(), 0.0));
    const double c0 = processCpuSeconds();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<double>& mine = per_thread[static_cast<size_t>(t)];
            for (size_t i = static_cast<size_t>(t); i < order.size(); i += static_cast<size_t>(threads)) {
                tvk::onnx_trace::SessionRuns& s = record[order[i].session];
                const double before = tvk::onnx_trace::threadCpuSeconds();
                tvk::onnx_trace::replay(s, s.samples[order[i].k % s.samples.size()]);
                mine[order[i].session] += tvk::onnx_trace::threadCpuSeconds() - before;
            }
        });
    for (auto& w : workers) w.join();
    const double total = processCpuSeconds() - c0;
    for (const auto& mine : per_thread)
        for (size_t s = 0; s < record.size(); ++s)
            if (!record[s].samples.empty()) cpu[networkName(record[s].model)] += mine[s];
    return total;
}

RunFigures runFaces(std::vector<cv::Mat>& frames, const fs::path& scratch, int faces) {
    RunFigures f;
    tvk::QuorinAPI api;
    api.set_min_process_time(0.0f);
    if (g_one_job_per_face) tvk::QuorinAPITestAccess::engine(api).set_split_jobs(false);
    if (api.init() != 0) {
        std::fprintf(stderr, "library init failed\n");
        std::exit(1);
    }
    api.set_video_fps(30.0f);
    api.set_output_path((scratch / ("faces_" + std::to_string(faces) + ".csv")).string());
    api.start_write(allGroups());

    tvk::onnx_trace::start(8);
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    for (cv::Mat& frame : frames) {
        api.set_image(static_cast<uint16_t>(frame.cols), static_cast<uint16_t>(frame.rows), frame.data,
                      tvk::QuorinImageType::BGR, false);
        api.run();
    }
    f.seconds = since(t0);
    f.cpu = processCpuSeconds() - cpu0;
    std::vector<tvk::onnx_trace::SessionRuns> record = tvk::onnx_trace::stop();
    f.frames = frames.size();
    std::vector<tvk::QuorinPredictions> tracked;
    api.get_predictions(tracked);
    f.faces_tracked = tracked.size();
    api.stop_write();

    // The same networks alone, one run after another on this thread, as often as the loop ran them.
    uint64_t all_runs = 0, at_once = 0;
    for (auto& s : record) {
        if (s.samples.empty()) continue;
        const std::string name = networkName(s.model);
        const double c0 = processCpuSeconds();
        for (uint64_t k = 0; k < s.runs; ++k) tvk::onnx_trace::replay(s, s.samples[k % s.samples.size()]);
        f.networks[name] += processCpuSeconds() - c0;
        f.in_loop[name] += s.run_cpu_seconds;
        f.runs[name] += s.runs;
        all_runs += s.runs;
        at_once += s.runs_at_once;
    }
    f.runs_at_once = all_runs > 0 ? static_cast<double>(at_once) / static_cast<double>(all_runs) : 0.0;
    replayConcurrently(record, 1, f.interleaved);
    if (g_replay_threads > 1) f.concurrent_cpu = replayConcurrently(record, g_replay_threads, f.concurrent);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    int init_rounds = 5;
    fs::path results;
    std::vector<int> face_counts = {1, 3, 5};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--init-only" && i + 1 < argc) return initOnly(std::atoi(argv[++i]));
        if (a == "--frames" && i + 1 < argc) frames = std::max(10, std::atoi(argv[++i]));
        if (a == "--init-rounds" && i + 1 < argc) init_rounds = std::max(0, std::atoi(argv[++i]));
        if (a == "--results" && i + 1 < argc) results = fs::absolute(argv[++i]);
        if (a == "--one-job-per-face") g_one_job_per_face = true;
        if (a == "--replay-threads" && i + 1 < argc) g_replay_threads = std::max(1, std::atoi(argv[++i]));
        if (a == "--faces" && i + 1 < argc) {
            face_counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) face_counts.push_back(std::atoi(item.c_str()));
        }
    }
    const fs::path scratch = fs::temp_directory_path() / ("kv_library_speed_bench_" + std::to_string(::getpid()));
    fs::create_directories(scratch / "home");
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    tvk::KVLogAPI::SetLogLevel(tvk::KV_LOG_ERRORS);

    if (!results.empty()) fs::create_directories(results);
    // Init: fresh processes, one slot and five slots in turn.
    std::vector<double> one, five;
    for (int r = 0; r < init_rounds; ++r) {
        one.push_back(initInFreshProcess(1));
        five.push_back(initInFreshProcess(5));
    }
    if (init_rounds > 0) {
        const double init1 = median(one), init5 = median(five);
        std::printf("init_1_face_slot: %.3f s\n", init1);
        std::printf("init_5_face_slots: %.3f s\n", init5);
        std::printf("init_5_over_1_face_slots: %.2f x (target at most 1.3)\n", init1 > 0 ? init5 / init1 : 0.0);
        std::fflush(stdout);
    }

    for (int faces : face_counts) {
        std::string error;
        const std::string video = kvtest::make_faces_video(scratch, faces, 1280, 720, 30, frames, error);
        if (video.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::vector<cv::Mat> decoded;
        cv::VideoCapture cap(video, cv::CAP_FFMPEG);
        for (cv::Mat f; cap.read(f);) decoded.push_back(f.clone());
        const RunFigures r = runFaces(decoded, results.empty() ? scratch : results, faces);
        double alone = 0.0, in_loop = 0.0;
        for (const auto& [name, cpu] : r.networks) alone += cpu;
        for (const auto& [name, cpu] : r.in_loop) in_loop += cpu;
        const double n = static_cast<double>(r.frames);
        const std::string tag = std::to_string(faces) + (faces == 1 ? "_face" : "_faces");
        std::printf("library_fps_%s: %.1f fps (%zu frames, %zu faces tracked at the end)\n", tag.c_str(), n / r.seconds,
                    r.frames, r.faces_tracked);
        std::printf("library_cpu_per_frame_%s: %.2f ms\n", tag.c_str(), 1000.0 * r.cpu / n);
        std::printf("networks_alone_cpu_per_frame_%s: %.2f ms\n", tag.c_str(), 1000.0 * alone / n);
        std::printf("library_cpu_over_networks_alone_%s: %.3f x (target at most 1.2)\n", tag.c_str(),
                    alone > 0 ? r.cpu / alone : 0.0);
        // Where the difference lies: the same networks inside the loop and everything else the loop
        // does, and two more references for the networks. Interleaved: the same runs on one thread in
        // the loop's order, one network after another as a worker goes (colder caches than each
        // network's runs in a row). On N threads: the interleaved runs shared by as many threads at
        // once as the pool has workers, which the machine's sharing (clock, caches, sibling threads)
        // slows as it slows the loop. The target stays the ratio over the runs one after another.
        double interleaved = 0.0, together = 0.0;
        for (const auto& [name, cpu] : r.interleaved) interleaved += cpu;
        for (const auto& [name, cpu] : r.concurrent) together += cpu;
        std::printf("networks_alone_interleaved_cpu_per_frame_%s: %.2f ms (%.3f x their time alone)\n", tag.c_str(),
                    1000.0 * interleaved / n, alone > 0 ? interleaved / alone : 0.0);
        if (g_replay_threads > 1)
            std::printf("networks_alone_%d_threads_cpu_per_frame_%s: %.2f ms (%.3f x their time alone)\n",
                        g_replay_threads, tag.c_str(), 1000.0 * together / n, alone > 0 ? together / alone : 0.0);
        std::printf(
            "networks_in_loop_cpu_per_frame_%s: %.2f ms (%.3f x their time alone, %.3f x interleaved alone; "
            "%.2f runs under way on average as one began)\n",
            tag.c_str(), 1000.0 * in_loop / n, alone > 0 ? in_loop / alone : 0.0,
            interleaved > 0 ? in_loop / interleaved : 0.0, r.runs_at_once);
        if (g_replay_threads > 1)
            std::printf("library_cpu_over_networks_alone_%d_threads_%s: %.3f x (the networks in the loop %.3f x)\n",
                        g_replay_threads, tag.c_str(), r.concurrent_cpu > 0 ? r.cpu / r.concurrent_cpu : 0.0,
                        together > 0 ? in_loop / together : 0.0);
        std::printf("library_cpu_besides_networks_per_frame_%s: %.2f ms\n", tag.c_str(),
                    1000.0 * (r.cpu - in_loop) / n);
        for (const auto& [name, cpu] : r.networks) {
            const double loop = r.in_loop.count(name) ? r.in_loop.at(name) : 0.0;
            const double mixed = r.interleaved.count(name) ? r.interleaved.at(name) : 0.0;
            const double shared = r.concurrent.count(name) ? r.concurrent.at(name) : 0.0;
            char together_part[64] = "";
            if (g_replay_threads > 1)
                std::snprintf(together_part, sizeof together_part, ", on %d threads %.3f x", g_replay_threads,
                              cpu > 0 ? shared / cpu : 0.0);
            std::printf(
                "network_%s_cpu_per_frame_%s: %.2f ms (%llu runs, %.1f %% of the process CPU; in the loop %.3f x, "
                "interleaved %.3f x%s)\n",
                name.c_str(), tag.c_str(), 1000.0 * cpu / n, static_cast<unsigned long long>(r.runs.at(name)),
                100.0 * cpu / r.cpu, cpu > 0 ? loop / cpu : 0.0, cpu > 0 ? mixed / cpu : 0.0, together_part);
        }
        const auto landmarks = r.networks.find("landmarks");
        if (landmarks != r.networks.end())
            std::printf("landmark_network_share_%s: %.1f %% of the process CPU (%.1f %% of the networks alone)\n",
                        tag.c_str(), 100.0 * landmarks->second / r.cpu, 100.0 * landmarks->second / alone);
        std::fflush(stdout);
    }
    fs::remove_all(scratch);
    return 0;
}
