#include "AnalysisCommands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "FrameImage.h"
#include "LibraryThread.h"
#include "LiveFrameRecord.h"
#include "SdkLock.h"
#include "Utf8.h"
#include "core/Args.h"
#include "core/LocalTime.h"
#include "core/PathPolicy.h"
#include "sdk_bridge.h"

namespace kvdesk::analysis {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Process-wide state of the commands.
struct Shared {
  FifoMutex sdk_lock;
  // Set while start_recording resets the library and opens its file: live
  // frames arriving then are answered with the skip marker.
  std::atomic<bool> recording_starting{false};
  // A live-session file is open.
  std::atomic<bool> recording{false};
};

Shared& shared() {
  static Shared s;
  return s;
}

// The bridge analyses no live frame smaller than this in either direction.
constexpr int kMinLiveFrameSide = 32;
// The library's code of a frame in which it found no face.
constexpr int kNoFaceCode = 3;

// The commands' pauses are part of their defined timing, not waste: each is a
// blocking sleep of the worker thread, taken while the command still holds its
// locks, so callers and the library see the same sequence every time. Keep
// them where they are and as long as they are.
void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A path as the NUL-terminated text the bridge takes.
std::string c_path(const std::string& path) {
  const auto nul = path.find('\0');
  if (nul != std::string::npos)
    throw AnalysisError("nul byte found in provided data at position: " + std::to_string(nul));
  return path;
}

fs::path data_dir(const AnalysisEnv& env) {
  if (!env.data_dir) throw AnalysisError("unknown path");
  try {
    return env.data_dir();
  } catch (const std::exception& e) {
    throw AnalysisError(e.what());
  }
}

fs::path checked(const AnalysisEnv& env, const std::string& path) {
  if (!env.check_path) return fs::path(path);
  try {
    return env.check_path(path);
  } catch (const std::exception& e) {
    throw AnalysisError(e.what());
  }
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AnalysisError(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::string local_stamp() { return local_time_text("%Y%m%d_%H%M%S"); }

// Frame text decoding steps 1-2: the Base64 part, decoded.
std::string frame_bytes(const std::string& frame) { return decode_base64(frame_payload(frame)); }

void live_log(const std::string& line) { std::cout << line << std::endl; }

// A fixed failure text with the library's reason added, when it gave one.
std::string with_reason(std::string text) {
  const char* why = sdk_last_write_error();
  if (why != nullptr && *why != '\0') text += std::string(" (") + why + ")";
  return text;
}

// Closes the results file. Answers the error text when it could not be written
// in full (a full disk, a folder gone), "" otherwise: such a file is reported,
// never answered as a finished analysis or session.
std::string stop_results_file() {
  sdk_stop_write();
  const char* why = sdk_last_write_error();
  if (why == nullptr || *why == '\0') return {};
  return std::string("Results file incomplete: ") + why;
}

}  // namespace

// --- commands --------------------------------------------------------------------

json initialize_sdk(const json&, const AnalysisEnv&) {
  Shared& s = shared();
  // A live session still being written is finished properly first (its file
  // is closed and its identity column rewritten), as stop_recording would.
  if (s.recording.load()) {
    std::lock_guard lock(s.sdk_lock);
    if (s.recording.exchange(false)) {
      sdk_stop_write();
      pause(500ms);  // stop_recording's own pause after closing the file
    }
  }
  std::future<int> result;
  try {
    result = LibraryThread::instance().post([] { return sdk_init(); });
  } catch (const std::exception& e) {
    throw AnalysisError(std::string("Failed to dispatch to main thread: ") + e.what());
  }
  int code = 0;
  try {
    code = result.get();
  } catch (const std::exception&) {
    throw AnalysisError("Failed to receive result from main thread");
  }
  if (code != 0) {
    // The library says why, for example which file and record of a damaged
    // neutral-face store stopped it (it leaves that file as it is).
    std::string text = "Init failed with code: " + std::to_string(code);
    const char* why = sdk_last_init_error();
    if (why != nullptr && *why != '\0') text += " (" + std::string(why) + ")";
    throw AnalysisError(text);
  }
  return "SDK Initialized on Main Thread";
}

json process_live_frame(const json& json_args, const AnalysisEnv&) {
  Shared& s = shared();
  if (s.recording_starting.load()) return skipped_frame();
  const Args args("process_live_frame", json_args);
  const std::string frame = args.string("frame");
  if (frame.empty()) throw AnalysisError("Empty frame string received");
  live_log(">>> [LIVE] Processing frame. String len: " + std::to_string(frame.size()));
  std::string bytes;
  try {
    bytes = frame_bytes(frame);
  } catch (const DecodeError& e) {
    live_log(std::string("!!! [LIVE] Base64 Decode Fail: ") + e.what());
    throw AnalysisError(e.what());
  }
  if (bytes.empty()) throw AnalysisError("Decoded image bytes are empty");
  FrameImage image;
  try {
    image = decode_frame_image(bytes);
  } catch (const DecodeError& e) {
    throw AnalysisError(e.what());
  }
  live_log(">>> [LIVE] Dimensions: " + std::to_string(image.width) + "x" + std::to_string(image.height));
  if (image.width == 0 || image.height == 0)
    throw AnalysisError("Invalid image dimensions: " + std::to_string(image.width) + "x" +
                        std::to_string(image.height));
  if (image.bgr.empty()) throw AnalysisError("Raw pixel buffer is empty");

  // Everything is decoded before the lock, so a frame that waits is ready.
  std::lock_guard lock(s.sdk_lock);
  // The answer describes this frame: one too small to analyse, one the bridge
  // did not analyse, or one without a face has no faces, even though the
  // library's records still hold the last frame that showed one.
  if (image.width < kMinLiveFrameSide || image.height < kMinLiveFrameSide) return to_json(read_no_face_result());
  const int code = sdk_process_raw_frame(image.width, image.height, image.bgr.data());
  if (code == SDK_BRIDGE_NOT_ANALYSED || code == kNoFaceCode) return to_json(read_no_face_result());
  return to_json(read_live_frame_result());
}

json calibrate_baseline(const json& json_args, const AnalysisEnv&) {
  const Args args("calibrate_baseline", json_args);
  const std::string frame = args.string("frame");
  FrameImage image;
  try {
    image = decode_frame_image(frame_bytes(frame));
  } catch (const DecodeError& e) {
    throw AnalysisError(e.what());
  }
  // A frame whose face could not be enrolled leaves the baseline there was, and
  // says so: the view shows no new baseline for it.
  const int code = sdk_baseline_primary(image.width, image.height, image.bgr.data());
  if (code == kNoFaceCode)
    throw AnalysisError("Baseline not set: no face found in the frame; the earlier baseline is kept");
  if (code != 0)
    throw AnalysisError("Baseline not set (code " + std::to_string(code) +
                        "): the face could not be enrolled; the earlier baseline is kept");
  return nullptr;
}

json prepare_analysis(const json& json_args, const AnalysisEnv& env) {
  Shared& s = shared();
  const Args args("prepare_analysis", json_args);
  const double fps = args.number("fps");
  const std::string name = args.string("outputName");
  const std::optional<std::string> custom = args.optional_string("customDir");
  // An output name is one file name: it may not reach into another folder.
  require_single_file_name(name);

  const fs::path folder = custom ? checked(env, *custom) : data_dir(env);
  create_folder(folder);
  (void)c_path((folder / (name + ".csv")).string());

  // A running analysis is ended, and its own closing (stop and pause) is
  // waited for, before the library is reset for this one: it would otherwise
  // stop this analysis's file when it finishes.
  sdk_abort();
  std::lock_guard lock(s.sdk_lock);
  // A named folder collects the results of a whole batch: a second video of the
  // same name (clip.mp4 and clip.mov) gets a file of its own instead of
  // replacing the first one's results. Chosen under the lock.
  const fs::path csv = custom ? unused_results_path(folder, name) : folder / (name + ".csv");
  const std::string path = c_path(csv.string());
  // The reset closes a live-session file still open.
  s.recording.store(false);
  sdk_reset();
  pause(500ms);  // defined pause after the reset, before the new file is set up
  sdk_set_fps(static_cast<float>(fps));
  sdk_set_output_path(path.c_str());
  const int code = sdk_start_write();
  if (code != 0) throw AnalysisError(with_reason("SDK: Failed to initialize CSV writer"));
  if (env.created_file) env.created_file(csv);
  return utf8_lossy(path);
}

json run_video_analysis(const json& json_args, const AnalysisEnv& env) {
  Shared& s = shared();
  const std::string video = Args("run_video_analysis", json_args).string("videoPath");
  std::lock_guard lock(s.sdk_lock);
  const std::string path = c_path(checked(env, video).string());
  const int code = sdk_process_video_file(path.c_str());
  const std::string incomplete = stop_results_file();
  pause(500ms);  // defined pause after closing the results file, still under the lock
  // The frames that were there were analysed and their results file is kept;
  // the answer says it does not cover the whole video.
  if (code == SDK_BRIDGE_FILE_CHANGED)
    throw AnalysisError("SDK Error: " + std::to_string(code) +
                        " (the video file changed while it was analysed; its results are incomplete)");
  if (code == SDK_BRIDGE_FILE_SHORT)
    throw AnalysisError("SDK Error: " + std::to_string(code) +
                        " (the video file ends before its stated length, as an unfinished download or copy does; its "
                        "results are incomplete)");
  if (code != 0) throw AnalysisError("SDK Error: " + std::to_string(code));
  if (!incomplete.empty()) throw AnalysisError(incomplete);
  return nullptr;
}

json abort_sdk_processing(const json&, const AnalysisEnv&) {
  sdk_abort();
  return nullptr;
}

fs::path unused_results_path(const fs::path& folder, const std::string& base) {
  fs::path path = folder / (base + ".csv");
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(path, ec)); ++n)
    path = folder / (base + "_" + std::to_string(n) + ".csv");
  return path;
}

fs::path live_session_path(const fs::path& folder, const std::string& stamp) {
  return unused_results_path(folder, "live_session_" + stamp);
}

json start_recording(const json&, const AnalysisEnv& env) {
  Shared& s = shared();
  const fs::path folder = data_dir(env);
  create_folder(folder);
  (void)c_path(folder.string());

  std::lock_guard lock(s.sdk_lock);
  // Chosen under the lock: a recording started in the same second as the
  // previous one gets a name of its own instead of truncating that file.
  const fs::path csv = live_session_path(folder, local_stamp());
  const std::string path = c_path(csv.string());
  s.recording_starting.store(true);
  pause(200ms);  // defined pause between raising the flag and the reset
  sdk_reset();
  pause(800ms);  // defined pause after the reset, before the session file is opened
  sdk_set_output_path(path.c_str());
  const int code = sdk_start_write();
  s.recording.store(code == 0);
  s.recording_starting.store(false);
  if (code != 0) throw AnalysisError(with_reason("SDK failed to start recording"));
  if (env.created_file) env.created_file(csv);
  return utf8_lossy(path);
}

json stop_recording(const json&, const AnalysisEnv&) {
  Shared& s = shared();
  std::lock_guard lock(s.sdk_lock);
  // Told once, by the call that ends the recording; a repeated stop finds no
  // open session and succeeds.
  const bool ending = s.recording.exchange(false);
  const std::string incomplete = stop_results_file();
  pause(500ms);  // defined pause after closing the session file, still under the lock
  if (ending && !incomplete.empty()) throw AnalysisError(incomplete);
  return nullptr;
}

bool recording_active() { return shared().recording.load(); }

bool recording_starting() { return shared().recording_starting.load(); }

}  // namespace kvdesk::analysis
