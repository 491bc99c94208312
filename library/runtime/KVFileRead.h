#pragma once

#include <cstddef>
#include <string>

namespace tvk {

// Largest file each of the library's readers takes. Every configuration text is a few kilobytes;
// the neutral-face store holds about 5 KB per enrolled face.
constexpr size_t kConfigFileLimit = size_t(1) << 20;       // 1 MiB
constexpr size_t kNeutralStoreLimit = size_t(64) << 20;    // 64 MiB
constexpr size_t kDescriptorFileLimit = size_t(64) << 20;  // 64 MiB

// Reads a whole regular file of at most `limit` bytes into `text`.
//
// The file is opened without blocking and checked after opening, so a FIFO, a device (/dev/zero)
// or a folder is refused at once and never read; bytes are counted while reading, so a file that
// grows past the limit is refused too. False with `error` set to a short reason ("not a regular
// file", "larger than 1048576 bytes" or the system's error text); `text` is then empty.
bool read_regular_file(const std::string& path, size_t limit, std::string& text, std::string& error);

}  // namespace tvk
