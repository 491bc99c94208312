// The error text an analysis command answers with, for the commands' tests.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "AnalysisCommands.h"

namespace kvdesk::analysis {

// The command's AnalysisError text, or "(no error)" when it returned.
inline std::string error_of(const std::function<nlohmann::json()>& command) {
  try {
    command();
  } catch (const AnalysisError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace kvdesk::analysis
