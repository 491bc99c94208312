// HTTP byte ranges ("Range: bytes=a-b") for local media.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvdesk {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

enum class RangeResult { kWhole, kPartial, kUnsatisfiable };

// Interprets a Range header for a resource of `size` bytes. A missing, malformed
// or multi-range header answers kWhole (the whole resource is sent, as HTTP
// allows); a range that starts past the end answers kUnsatisfiable.
RangeResult parse_byte_range(std::string_view header, std::uint64_t size, ByteRange& out);

std::string content_range_header(const ByteRange& r, std::uint64_t size);

}  // namespace kvdesk
