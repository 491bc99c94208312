/*
 * Checks the text helpers behind the media commands without starting a process: repairing invalid
 * UTF-8, writing numbers, reading a time after its marker and collecting frame times from FFmpeg's
 * standard error. Tables pair an input with its expected result and print the input on failure.
 * The collector tests feed lines one at a time, then look at the two things it builds from them,
 * the list of times and the first few lines kept as a text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MediaText.h"

using namespace desktop::media;

TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce) {
  // Some literals are split after an escape because a hex escape takes in every hex digit that
  // follows: "\xFFb" would be one oversized character, not a byte and a letter.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},            // valid two-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four-byte
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // byte that never starts a sequence
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // truncated three-byte: one replacement
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(lossyUtf8(c.in), c.out) << c.in;
}

TEST(NumberText, ShortestDecimalWithoutExponent) {
  EXPECT_EQ(numberText(12.4), "12.4");
  EXPECT_EQ(numberText(3.0), "3");
  EXPECT_EQ(numberText(0.1), "0.1");
  // Very small and very large values are written out digit by digit; a default stream would print
  // 1e-07 and 1e+21 for these two.
  EXPECT_EQ(numberText(1e-7), "0.0000001");
  EXPECT_EQ(numberText(1e21), "1000000000000000000000");
  EXPECT_EQ(numberText(-2.5), "-2.5");
  EXPECT_EQ(numberText(1.0 / 3.0), "0.3333333333333333");
}

TEST(NumberText, WholeSecondsForClipNames) {
  // The value is rounded to the nearest whole number, not cut, so a clip that starts at 12.6 s is
  // named 13.
  EXPECT_EQ(wholeNumberText(12.4), "12");
  EXPECT_EQ(wholeNumberText(12.6), "13");
  EXPECT_EQ(wholeNumberText(0.0), "0");
  EXPECT_EQ(wholeNumberText(59.999), "60");
}

TEST(PtsTime, TakesTheFirstMarkerUpToWhiteSpace) {
  // The value runs from the first marker to the next white space and must be a number as a whole,
  // so "1.5x" gives nothing rather than 1.5, and a space right after the colon leaves nothing to
  // read. The parser takes the marker in any text; tying it to frame lines is the collector's
  // work.
  struct Case {
    const char* line;
    std::optional<double> value;
  } cases[] = {
      {"[Parsed_showinfo_0 @ 0x5] n:   3 pts:   3003 pts_time:0.1001  duration: 1001", 0.1001},
      {"n:0 pts_time:0", 0.0},
      {"pts_time:12.5\tchecksum", 12.5},
      {"pts_time:1.5 pts_time:9", 1.5},
      {"pts_time:+2", 2.0},
      {"pts_time:-0.04 x", -0.04},
      {"pts_time:1e3", 1000.0},
      {"pts_time:NOPTS duration", std::nullopt},
      {"pts_time: 1", std::nullopt},
      {"pts_time:", std::nullopt},
      {"pts_time:1.5x", std::nullopt},
      {"pts_time:+-1", std::nullopt},
      {"frame=  10 fps=0.0 q=-0.0 time=00:00:00.33", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parsePtsTime(c.line);
    // Stops the test when just one side has a value, since the comparison below would otherwise
    // read an empty optional.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.value) << c.line;
    }
  }
}

TEST(TimestampCollector, KeepsOrderAndDuplicatesAndAtMostFiveHeadLines) {
  // Times stay in arrival order, neither sorted nor merged. Frame lines count towards the five
  // head lines too, a trailing carriage return is dropped and leading spaces are kept.
  TimestampCollector c;
  for (const char* line :
       {"ffmpeg version x\r", "  built with gcc", "[Parsed_showinfo_0 @ 0x1] n:   0 pts_time:0.5 a\r",
        "[Parsed_showinfo_0 @ 0x1] n:   1 pts_time:0.2", "[Parsed_showinfo_0 @ 0x1] n:   2 pts_time:0.2", "", "seventh",
        "[Parsed_showinfo_0 @ 0x1] n:   3 pts_time:bad"}) {
    c.line(line);
  }
  EXPECT_EQ(c.times(), (std::vector<double>{0.5, 0.2, 0.2}));
  EXPECT_EQ(c.head(),
            "ffmpeg version x |   built with gcc | [Parsed_showinfo_0 @ 0x1] n:   0 pts_time:0.5 a | "
            "[Parsed_showinfo_0 @ 0x1] n:   1 pts_time:0.2 | [Parsed_showinfo_0 @ 0x1] n:   2 pts_time:0.2");
}

// Texts that a video brings with it reach FFmpeg's standard error too: its file
// name, metadata tags, chapter titles. A "pts_time:" there is no frame's time.
TEST(TimestampCollector, OnlyTheFrameLinesOfTheFrameInformationFilterGiveTimes) {
  // A fresh collector per case makes the count 0 or 1. The last case has a progress report ended
  // by a carriage return alone; the runner splits at line feeds, so the frame line behind it
  // arrives in the same line and must still be found.
  struct Case {
    const char* line;
    bool frame;
  } cases[] = {
      {"[Parsed_showinfo_0 @ 0x55d0c2f1c5c0] n:   0 pts:      0 pts_time:0       duration:    512", true},
      {"[Parsed_showinfo_12 @ 0x1] n:1234 pts:  99 pts_time:3.96 duration: 1", true},
      {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/home/r/interview pts_time:7 take2.mp4':", false},
      {"    title           : pts_time:5 minutes", false},
      {"                    : pts_time:5 second line of a tag", false},
      {"    Chapter #0:0: start 0.000000, end 1.000000 pts_time:1 x", false},
      {"[Parsed_showinfo_0 @ 0x1] config in time_base: 1/12800, frame_rate: 25/1", false},
      {"[Parsed_showinfo_0 @ 0x1]   side data - pts_time:4 x", false},
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] n: 1 pts_time:6 y", false},
      {"[Parsed_showinfo_0 n: 1 pts_time:6 y", false},
      {"[Parsed_showinfo_0 @ 0x1] n:   0 pts_time:notanumber", false},
      {"pts_time:1 n:", false},
      {"frame=  12 fps=0.0 q=-0.0 size=N/A time=00:00:00.44 bitrate=N/A speed=0.9x    \r"
       "[Parsed_showinfo_0 @ 0x1] n:  12 pts:  5632 pts_time:0.44 duration: 512",
       true},
  };
  for (const auto& c : cases) {
    TimestampCollector collector;
    collector.line(c.line);
    EXPECT_EQ(collector.times().size(), c.frame ? 1u : 0u) << c.line;
  }
}

TEST(TimestampCollector, HeadIsValidUtf8) {
  TimestampCollector c;
  // The byte E9 followed by a full stop is not valid UTF-8, so it becomes U+FFFD, written EF BF
  // BD.
  c.line("Input #0 from 'caf\xE9.mp4':");
  EXPECT_EQ(c.head(), "Input #0 from 'caf\xEF\xBF\xBD.mp4':");
}
