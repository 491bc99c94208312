/*
 * Turns raw FFmpeg output into frame times and readable text, and formats doubles. Each line
 * enters through TimestampCollector::line, which keeps the first few as valid UTF-8 and splits the
 * text at inner carriage returns. A part must pass isFrameInfoLine before parsePtsTime reads it,
 * so times_ follows arrival order. The collector has no lock, so calls to one object must not
 * overlap.
 */
#include "MediaText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace desktop::media {

namespace {

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// Length of the valid sequence at `i`, or the length of its longest valid
// beginning (at least 1) as a negative number when it is invalid.
int sequenceAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to the invalid case, as do
  // stray continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Narrowing the second byte's range shuts out overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? isContinuation(b, lo, hi) : isContinuation(b);
    // Byte k is left unconsumed: E2 82 41 gives -2, so the caller writes one replacement and then
    // reads 41 as "A".
    if (!ok) return -k;
  }
  return need + 1;
}

}  // namespace

std::string lossyUtf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequenceAt(bytes, i);
    if (n > 0) {
      text.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      text.append(kReplacement);
      i += static_cast<size_t>(-n);
    }
  }
  return text;
}

std::string numberText(double value) {
  // Fixed notation of the smallest doubles needs over 300 characters, which still fit here.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

std::string wholeNumberText(double value) {
  char buffer[512];
  // Ties go to the even number in the default rounding mode: 2.5 gives "2", 3.5 gives "4".
  int n = std::snprintf(buffer, sizeof(buffer), "%.0f", value);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) return numberText(std::nearbyint(value));
  return std::string(buffer, static_cast<size_t>(n));
}

std::optional<double> parsePtsTime(std::string_view line) {
  static constexpr std::string_view kMarker = "pts_time:";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view token = line.substr(at + kMarker.size());
  const size_t end = token.find_first_of(" \t\n\v\f\r");
  if (end != std::string_view::npos) token = token.substr(0, end);
  // A leading '+' is accepted, as by the usual float parsers; from_chars does not.
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    // Without this check "+-1" would be read as -1 once its plus is gone.
    if (!token.empty() && token.front() == '-') return std::nullopt;
  }
  if (token.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token must be used up, so "1.5x" yields no time rather than 1.5.
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return value;
}

bool isFrameInfoLine(std::string_view line) {
  static constexpr std::string_view kFilter = "[Parsed_showinfo_";
  static constexpr std::string_view kFrame = "] n:";
  if (line.substr(0, kFilter.size()) != kFilter) return false;
  const size_t end = line.find(']');
  // The first ']' must be followed directly by " n:", which drops the filter's other messages.
  return end != std::string_view::npos && line.substr(end, kFrame.size()) == kFrame;
}

std::string_view trimCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void TimestampCollector::line(std::string_view raw) {
  const std::string_view line = trimCarriageReturn(raw);
  // Stored before the split, so a line with inner carriage returns counts once towards the five.
  if (head_.size() < 5) head_.push_back(lossyUtf8(line));
  // FFmpeg ends its progress line with a carriage return and writes the next
  // message after it, on the same line: each part is looked at on its own.
  std::string_view rest = line;
  while (true) {
    const size_t cr = rest.find('\r');
    // With no carriage return left, cr is npos and substr takes all the remaining text.
    const std::string_view part = rest.substr(0, cr);
    if (isFrameInfoLine(part)) {
      if (auto t = parsePtsTime(part)) times_.push_back(*t);
    }
    if (cr == std::string_view::npos) return;
    rest.remove_prefix(cr + 1);
  }
}

std::string TimestampCollector::head() const {
  std::string joined;
  for (size_t i = 0; i < head_.size(); ++i) {
    if (i) joined += " | ";
    joined += head_[i];
  }
  return joined;
}

}  // namespace desktop::media
