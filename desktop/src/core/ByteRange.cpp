/*
 * Turns a Range header into inclusive first and last positions within a resource of known size.
 * The unit is matched first, then the text is split at the dash, and each form is clamped to the
 * size. The output range is written only for kPartial; with the other results it keeps its old
 * content and must not be used.
 */
#include "core/ByteRange.h"

#include <cctype>

namespace kvdesk {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  // Nineteen digits always fit in 64 bits, so the multiplication below cannot overflow. Longer
  // numbers are treated as malformed.
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

RangeResult parse_byte_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return RangeResult::kWhole;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    // Only the header's side is lowered, as the unit is already lower case; "Bytes=" matches too.
    if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return RangeResult::kWhole;
  }
  std::string_view spec = trim(header.substr(unit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix: the last N bytes
    std::uint64_t n = 0;
    if (!parse_u64(b, n)) return RangeResult::kWhole;
    if (n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // With size 1000, "-200" gives 800 to 999, and "-5000" starts at 0 because the subtraction
    // would wrap round.
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!parse_u64(a, first)) return RangeResult::kWhole;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(b, last) || last < first) return RangeResult::kWhole;
      // An end past the resource is shortened: "0-4999" of 1000 bytes becomes 0 to 999.
      if (size > 0 && last >= size) last = size - 1;
    }
    // Also catches size 0, where no first position exists. For 1000 bytes, "1000-" fails here and
    // "999-" yields one byte.
    if (first >= size) return RangeResult::kUnsatisfiable;
  }
  out.first = first;
  out.last = last;
  return RangeResult::kPartial;
}

std::string content_range_header(const ByteRange& r, std::uint64_t size) {
  // The range 800 to 999 of 1000 bytes reads "bytes 800-999/1000"; the last position is inclusive,
  // as in ByteRange.
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

}  // namespace kvdesk
