// Release version comparison (semantic versions, an optional leading "v").
#pragma once

#include <string_view>

namespace kvdesk {

// <0 when a is older than b, 0 when equal, >0 when newer. Throws
// std::invalid_argument for a text that is not a version.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace kvdesk
