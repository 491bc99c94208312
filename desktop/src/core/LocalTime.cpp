/*
 * Formats the current local time through a 64-byte buffer; a result that does not fit comes back
 * as an empty text.
 */
#include "core/LocalTime.h"

#include <ctime>

namespace kvdesk {

std::string local_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

}  // namespace kvdesk
