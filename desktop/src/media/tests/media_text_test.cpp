#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MediaText.h"

using namespace desktop::media;

TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce) {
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
  EXPECT_EQ(numberText(1e-7), "0.0000001");
  EXPECT_EQ(numberText(1e21), "1000000000000000000000");
  EXPECT_EQ(numberText(-2.5), "-2.5");
  EXPECT_EQ(numberText(1.0 / 3.0), "0.3333333333333333");
}

TEST(NumberText, WholeSecondsForClipNames) {
  EXPECT_EQ(wholeNumberText(12.4), "12");
  EXPECT_EQ(wholeNumberText(12.6), "13");
  EXPECT_EQ(wholeNumberText(0.0), "0");
  EXPECT_EQ(wholeNumberText(59.999), "60");
}

TEST(PtsTime, TakesTheFirstMarkerUpToWhiteSpace) {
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
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.value) << c.line;
    }
  }
}

TEST(TimestampCollector, KeepsOrderAndDuplicatesAndAtMostFiveHeadLines) {
  TimestampCollector c;
  for (const char* line : {"ffmpeg version x\r", "  built with gcc", "pts_time:0.5 a\r", "pts_time:0.2", "pts_time:0.2",
                           "", "seventh", "pts_time:bad"}) {
    c.line(line);
  }
  EXPECT_EQ(c.times(), (std::vector<double>{0.5, 0.2, 0.2}));
  EXPECT_EQ(c.head(), "ffmpeg version x |   built with gcc | pts_time:0.5 a | pts_time:0.2 | pts_time:0.2");
}

TEST(TimestampCollector, HeadIsValidUtf8) {
  TimestampCollector c;
  c.line("Input #0 from 'caf\xE9.mp4':");
  EXPECT_EQ(c.head(), "Input #0 from 'caf\xEF\xBF\xBD.mp4':");
}
