// Text that must be valid UTF-8 (JSON strings) from bytes that may not be.
#pragma once

#include <string>
#include <string_view>

namespace kvdesk::analysis {

// Copies valid UTF-8 unchanged and replaces every maximal invalid sequence by
// one U+FFFD REPLACEMENT CHARACTER.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kvdesk::analysis
