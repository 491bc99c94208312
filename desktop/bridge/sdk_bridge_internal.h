// In-process access to the bridge's library object, for tests and benchmarks
// that tune the library the way the product never does (for example a minimum
// process time of 0). Not exported from the program.
#pragma once

#include <functional>

namespace tvk {
class QuorinAPI;
}

namespace kvbridge {

// Runs fn with the library object while holding the library mutex. Returns
// false (without calling fn) when there is no library object. Exceptions from
// fn propagate.
bool with_library(const std::function<void(tvk::QuorinAPI&)>& fn);

}  // namespace kvbridge
