/*
 * Walks the bytes once, letting each lead byte fix how many continuation bytes must follow and
 * which range the first may take.
 */
#include "Utf8.h"

namespace kvdesk::analysis {

std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the next byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      // A second byte below 0xA0 would be an overlong form.
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot start a character.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b < lo || b > hi) break;
      // The narrowed range binds the second byte only.
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;  // the maximal invalid prefix becomes one replacement
    }
    // Resumes at the byte that broke the sequence, so E2 82 41 gives one replacement, then "A".
    i = j;
  }
  return out;
}

}  // namespace kvdesk::analysis
