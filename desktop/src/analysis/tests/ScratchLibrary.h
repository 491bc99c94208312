// A test suite of the desktop's commands on one library object, initialised
// in a fresh scratch folder before its first test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "AnalysisCommands.h"
#include "kvtest/files.h"
#include "sdk_bridge.h"

namespace scratchlibrary {

// A test suite on one library object, initialised in a fresh scratch folder
// before its first test and cleaned up with the folder after its last.
class Suite : public ::testing::Test {
 protected:
  static void start(const char* name) {
    root_ = new std::filesystem::path(kvtest::fresh_temp_dir(name));
    // The library keeps its per-user store under the home folder: a scratch one here.
    std::filesystem::create_directories(*root_ / "home");
    ::setenv("HOME", (*root_ / "home").c_str(), 1);
    env_ = new kvdesk::analysis::AnalysisEnv;
    env_->data_dir = [] { return *root_ / "appdata"; };
    ASSERT_EQ(kvdesk::analysis::initialize_sdk(nlohmann::json::object(), *env_), "SDK Initialized on Main Thread");
  }
  static void TearDownTestSuite() {
    sdk_cleanup();
    std::filesystem::remove_all(*root_);
    delete env_;
    delete root_;
    env_ = nullptr;
    root_ = nullptr;
  }
  static inline std::filesystem::path* root_ = nullptr;
  static inline kvdesk::analysis::AnalysisEnv* env_ = nullptr;
};

}  // namespace scratchlibrary
