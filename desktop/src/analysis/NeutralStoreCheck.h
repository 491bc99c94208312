// The desktop's own look at the library's neutral-face store, for when the
// library refuses to start over it: the library leaves a damaged store as it
// is and fails its init, and this says which file and which record the user
// has to mend or move away.
#pragma once

#include <filesystem>
#include <string>

namespace kvdesk::analysis {

// Where the library keeps its store for this user: $HOME/.local/share/KV.Quorin
// (the current folder when HOME is not set) joined with "neutral_data.csv".
std::filesystem::path neutral_store_path();

// The first fault of the store in the form the library reads it (a header
// line, then per record a face id, a name and 15 + 512 numbers), as a text
// that names the file, the record, its line and its face id; "" when the file
// is absent or reads well.
std::string neutral_store_fault(const std::filesystem::path& file);

}  // namespace kvdesk::analysis
