// The local wall-clock time as text, for file and folder names.
#pragma once

#include <string>

namespace kvdesk {

// The local time now, written with strftime's format (for example "%Y%m%d_%H%M%S").
std::string local_time_text(const char* format);

}  // namespace kvdesk
