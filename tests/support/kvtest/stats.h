#pragma once
// Small statistics for the benchmarks' figures.

#include <algorithm>
#include <vector>

namespace kvtest {

// The middle value (the upper of the two middle ones for an even count); 0 for no values.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace kvtest
