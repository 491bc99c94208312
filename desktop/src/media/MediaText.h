#pragma once
// Text helpers of the media tools: reading FFmpeg's standard error and writing
// numbers as FFmpeg arguments and file-name parts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::media {

// Bytes as UTF-8 text; every invalid sequence becomes one U+FFFD.
std::string lossyUtf8(std::string_view bytes);

// Shortest decimal text that reads back as the same double, never in exponent
// form (12.4 -> "12.4", 3.0 -> "3", 1e-7 -> "0.0000001").
std::string numberText(double value);

// The value rounded to a whole number and written without decimals (12.4 -> "12").
std::string wholeNumberText(double value);

// The presentation time on one line of FFmpeg's frame-information output: the
// text after the first "pts_time:" up to the next white space, when it is a number.
std::optional<double> parsePtsTime(std::string_view line);

// Whether the line is one frame's line of FFmpeg's frame-information filter
// ("[Parsed_showinfo_0 @ 0x...] n:   3 pts: ..."). Only these carry frame times:
// FFmpeg also writes the input's name, metadata tags and chapter titles to
// standard error, texts a file brings with it, which may hold "pts_time:" too.
bool isFrameInfoLine(std::string_view line);

// The line without a trailing carriage return.
std::string_view trimCarriageReturn(std::string_view line);

// Collects what the timestamps command needs from standard error while FFmpeg
// runs: the presentation time of every frame line (isFrameInfoLine; a line's
// parts between carriage returns count as lines) and the first five lines.
class TimestampCollector {
 public:
  void line(std::string_view raw);
  const std::vector<double>& times() const { return times_; }
  // The first five lines joined by " | ".
  std::string head() const;

 private:
  std::vector<double> times_;
  std::vector<std::string> head_;
};

}  // namespace desktop::media
