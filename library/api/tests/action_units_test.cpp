// The action-unit names leave the library in two forms: the C++ list and, for the front-end, a JSON
// file the build writes from it. Both must name the same units in the same order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/QuorinActionUnits.h"

namespace {

TEST(ActionUnitNames, TheFrontEndsFileHoldsTheLibrarysListInOrder) {
    const std::string path = std::string(KV_BINARY_DIR) + "/generated/action_units.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path << " is missing: it is built with the library (target kv_action_units_json)";
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not JSON: " << text.str();
    ASSERT_TRUE(doc.is_array()) << text.str();

    std::vector<std::string> expected(kv::kActionUnitNames.begin(), kv::kActionUnitNames.end());
    EXPECT_EQ(doc.get<std::vector<std::string>>(), expected);
}

}  // namespace
