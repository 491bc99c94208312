// The backend commands that drive the face-analysis library through its
// bridge: start it, analyse a video file into a results CSV, analyse live
// camera frames, take a neutral baseline, and record a live session.
//
// Each command takes its JSON arguments (keys in lower camel case, read with
// core/Args.h) and answers a JSON value (null when there is nothing to
// answer) or throws AnalysisError, whose text is what the front-end receives. The commands share
// one process-wide SDK lock (see SdkLock.h) taken before the bridge's own
// mutex, never after.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/CommandError.h"

namespace kvdesk::analysis {

// A command's failure; its text is the call's rejection text.
using AnalysisError = CommandError;

// What the commands need from the application around them.
struct AnalysisEnv {
  // The application data folder; throws with the path service's text when it
  // cannot be resolved. Nothing is created by the call.
  std::function<std::filesystem::path()> data_dir;
  // Checks a path the front-end named (a video to read, a folder to write
  // into) and returns it as it may be used; throws with the policy's text
  // when it is refused. Unset: every path is taken as given.
  std::function<std::filesystem::path(const std::string&)> check_path;
  // Told about every results file the commands create (the front-end reads it
  // back). Unset: nothing is told.
  std::function<void(const std::filesystem::path&)> created_file;
};

// The commands, by their names in the command table.
nlohmann::json initialize_sdk(const nlohmann::json& args, const AnalysisEnv& env);
nlohmann::json process_live_frame(const nlohmann::json& args, const AnalysisEnv& env);
nlohmann::json calibrate_baseline(const nlohmann::json& args, const AnalysisEnv& env);
nlohmann::json prepare_analysis(const nlohmann::json& args, const AnalysisEnv& env);
nlohmann::json run_video_analysis(const nlohmann::json& args, const AnalysisEnv& env);
nlohmann::json abort_sdk_processing(const nlohmann::json& args, const AnalysisEnv& env);
nlohmann::json start_recording(const nlohmann::json& args, const AnalysisEnv& env);
nlohmann::json stop_recording(const nlohmann::json& args, const AnalysisEnv& env);

// "<base>.csv" in the folder, or "<base>_<n>.csv" (n = 2, 3, ...) when a file
// (or link) of that name already exists there.
std::filesystem::path unused_results_path(const std::filesystem::path& folder, const std::string& base);

// The live-session file name for a local time stamp ("%Y%m%d_%H%M%S"):
// "live_session_<stamp>.csv", or "live_session_<stamp>_<n>.csv" (n = 2, 3,
// ...) when a file of that name already exists in the folder.
std::filesystem::path live_session_path(const std::filesystem::path& folder, const std::string& stamp);

// Whether a live-session file is open (started and not yet stopped).
bool recording_active();
// Whether start_recording is resetting the library and opening its file (live
// frames are answered with the skip marker meanwhile).
bool recording_starting();

}  // namespace kvdesk::analysis
