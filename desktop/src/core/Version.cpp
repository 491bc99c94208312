/*
 * Orders two version texts. Each is parsed into numbers and pre-release identifiers; the numbers
 * are compared first and the pre-release part only breaks a tie. Text that does not parse throws
 * std::invalid_argument, which the updater turns into a CommandError.
 */
#include "core/Version.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kvdesk {

namespace {

struct Parsed {
  std::vector<unsigned long long> core;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty pieces, so "1..2" gives an empty middle part that parse() then refuses. The views
// point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Build metadata is cut off before the dash is looked for, since it may contain dashes itself.
// "v1.2-rc.1+b-7" gives the numbers 1, 2, 0 and the identifiers "rc" and "1".
Parsed parse(std::string_view v) {
  std::string_view text = v;
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);  // build metadata
  Parsed p;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) throw std::invalid_argument("not a version: " + std::string(v));
      p.pre.emplace_back(id);
    }
  }
  auto parts = split(core, '.');
  if (parts.empty() || parts.size() > 4) throw std::invalid_argument("not a version: " + std::string(v));
  for (auto part : parts) {
    // At most 18 digits always fit an unsigned long long, so stoull cannot overflow.
    if (!all_digits(part) || part.size() > 18) throw std::invalid_argument("not a version: " + std::string(v));
    p.core.push_back(std::stoull(std::string(part)));
  }
  while (p.core.size() < 3) p.core.push_back(0);
  return p;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  Parsed x = parse(a), y = parse(b);
  std::size_t n = std::max(x.core.size(), y.core.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned long long u = i < x.core.size() ? x.core[i] : 0, w = i < y.core.size() ? y.core[i] : 0;
    if (u != w) return u < w ? -1 : 1;
  }
  if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;  // a release beats its pre-releases
  for (std::size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
    const std::string &p = x.pre[i], &q = y.pre[i];
    bool pn = all_digits(p), qn = all_digits(q);
    if (pn && qn) {
      // Numeric identifiers are compared as text to allow any length. The shorter is the smaller,
      // so 9 comes before 10.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      if (p != q) return p < q ? -1 : 1;
    } else if (pn != qn) {
      // A numeric identifier ranks below one with letters.
      return pn ? -1 : 1;
    } else if (p != q) {
      return p < q ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is newer: 1.0.0-rc comes before 1.0.0-rc.1.
  if (x.pre.size() != y.pre.size()) return x.pre.size() < y.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace kvdesk
