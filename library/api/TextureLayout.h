#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvk::texture {

// Plain transforms over tightly packed 8-bit interleaved buffers of width x
// height pixels with `channels` bytes each, rows top to bottom.

// Reverses the row order in place.
void flip_vertical(std::uint8_t* data, int width, int height, int channels);
// Reverses the row order and every row in place (a 180-degree turn).
void flip_both(std::uint8_t* data, int width, int height, int channels);
// Writes the image turned 90 degrees clockwise into dst (height x width pixels).
void rotate_clockwise(const std::uint8_t* src, int width, int height, int channels, std::uint8_t* dst);
// Writes the image turned 90 degrees counter-clockwise into dst (height x width pixels).
void rotate_counter_clockwise(const std::uint8_t* src, int width, int height, int channels, std::uint8_t* dst);
// Writes an upside-down copy into dst.
void flipped_vertical(const std::uint8_t* src, int width, int height, int channels, std::uint8_t* dst);

inline std::size_t byte_count(int width, int height, int channels) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(channels);
}

// A game-engine texture made ready for the facade: the pixels to read (the caller's buffer, or
// `owned` after a 90-degree turn), their size and the mirror flag to hand on.
struct Prepared {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    bool mirror = false;
    bool turned = false;
    std::vector<std::uint8_t> owned;
};

// RGBA texture. 1000: the caller's buffer is flipped upside down in place; 1001: turned 90 degrees
// clockwise into `owned`; 1002: counter-clockwise into `owned`; 1003 and any other code: untouched.
// The mirror flag is inverted for 1001, 1002 and 1003.
Prepared prepare_native(void* data, int width, int height, bool mirror, int orientation);
// RGB texture. 1001: turned 90 degrees clockwise into `owned`; 1002: counter-clockwise into `owned`;
// 1003: turned 180 degrees in the caller's buffer; other codes: untouched. The mirror flag is
// always inverted.
Prepared prepare_unity(void* data, int width, int height, bool mirror, int orientation);

}  // namespace tvk::texture
