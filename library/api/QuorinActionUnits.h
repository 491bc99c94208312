// The action units the library reports, in the order of its results and records.
#pragma once

#include <array>
#include <string_view>

namespace kv {

inline constexpr std::array<std::string_view, 15> kActionUnitNames = {
    "AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10",
    "AU12", "AU14", "AU15", "AU17", "AU23", "AU25", "AU45"};

}  // namespace kv
