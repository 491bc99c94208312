// The display conversions against the table of cases the front-end's display
// module is held to as well, so the live view and the report show the same
// figures for the same values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "DisplayScale.h"

namespace kvdesk::analysis {
namespace {

nlohmann::json cases() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "display_scale_cases.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return nlohmann::json::parse(in);
}

TEST(DisplayScale, MatchesTheSharedTable) {
  const nlohmann::json table = cases();
  const struct {
    const char* name;
    float (*convert)(float);
  } conversions[] = {{"percent", &display_percent}, {"actionUnitPercent", &action_unit_percent}};
  for (const auto& c : conversions) {
    ASSERT_TRUE(table.contains(c.name)) << c.name;
    ASSERT_FALSE(table[c.name].empty()) << c.name;
    for (const auto& row : table[c.name]) {
      const float in = row[0].get<float>();
      // Single precision here, double in the front-end.
      EXPECT_NEAR(c.convert(in), row[1].get<double>(), 1e-4) << c.name << "(" << in << ")";
    }
  }
}

}  // namespace
}  // namespace kvdesk::analysis
