// Benchmarks of the desktop's commands: the library in a scratch folder,
// quiet but for errors.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "AnalysisCommands.h"
#include "api/QuorinAPI.h"
#include "sdk_bridge.h"
#include "sdk_bridge_internal.h"

namespace quietlibrary {

// Makes <temp>/<name>_<pid> the process's home (the library keeps its
// per-user store under it) and data folder, logs the library's errors only
// (its level is process-wide, so that the figures stand alone). Returns the
// folder; the caller initialises the library and removes the folder.
inline std::filesystem::path start(const std::string& name, kvdesk::analysis::AnalysisEnv& env) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  env.data_dir = [root] { return root / "appdata"; };
  sdk_version();
  kvbridge::with_library([](tvk::QuorinAPI& api) { api.set_log_level(1); });
  return root;
}

}  // namespace quietlibrary
