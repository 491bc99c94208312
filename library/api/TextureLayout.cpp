/*
 * Reorders the pixels of tightly packed 8-bit images and pairs the result with the mirror flag to
 * hand on. The two prepare functions choose by orientation code: flips work in the caller's
 * buffer, quarter turns go into a new image owned by the returned Prepared, and other codes leave
 * the pixels alone. In both untouched and flipped cases data still points at the caller's memory,
 * which must outlive its use. After a turn it points into the result's own vector, so move a
 * Prepared rather than copy it. Pointers and sizes are for the caller to check beforehand.
 */
#include "api/TextureLayout.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tvk::texture {

// The two indices close in from both ends, so an odd height keeps its middle row: height 5 swaps
// rows 0 and 4, then 1 and 3. Since top stays below bottom, the rows never overlap, as memcpy
// requires.
void flip_vertical(std::uint8_t* data, int width, int height, int channels) {
    const std::size_t row = byte_count(width, 1, channels);
    std::vector<std::uint8_t> tmp(row);
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        std::uint8_t* a = data + row * top;
        std::uint8_t* b = data + row * bottom;
        std::memcpy(tmp.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp.data(), row);
    }
}

void flip_both(std::uint8_t* data, int width, int height, int channels) {
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t c = static_cast<std::size_t>(channels);
    // Without the test for zero pixels, pixels - 1 would wrap round to the largest size_t in an
    // empty image.
    for (std::size_t i = 0, j = pixels - 1; pixels > 0 && i < j; ++i, --j) {
        // Whole pixels change places, so the channel order inside each one survives. In a 3 x 2
        // image pixel 0 swaps with 5, 1 with 4 and 2 with 3.
        std::swap_ranges(data + i * c, data + i * c + c, data + j * c);
    }
}

void rotate_clockwise(const std::uint8_t* src, int width, int height, int channels, std::uint8_t* dst) {
    // Source pixel (x, y) lands at column height-1-y, row x of an image height pixels wide.
    const std::size_t c = static_cast<std::size_t>(channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t from = (static_cast<std::size_t>(y) * width + x) * c;
            // The new row length is height: in a 3 x 2 image, source (2, 1) goes to row 2, column
            // 0, pixel index 2 * 2 + 0 = 4.
            const std::size_t to = (static_cast<std::size_t>(x) * height + (height - 1 - y)) * c;
            std::memcpy(dst + to, src + from, c);
        }
    }
}

void rotate_counter_clockwise(const std::uint8_t* src, int width, int height, int channels, std::uint8_t* dst) {
    // Source pixel (x, y) lands at column y, row width-1-x.
    const std::size_t c = static_cast<std::size_t>(channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t from = (static_cast<std::size_t>(y) * width + x) * c;
            const std::size_t to = (static_cast<std::size_t>(width - 1 - x) * height + y) * c;
            std::memcpy(dst + to, src + from, c);
        }
    }
}

void flipped_vertical(const std::uint8_t* src, int width, int height, int channels, std::uint8_t* dst) {
    const std::size_t row = byte_count(width, 1, channels);
    for (int y = 0; y < height; ++y) {
        std::memcpy(dst + row * y, src + row * (height - 1 - y), row);
    }
}

namespace {

Prepared turn90(std::uint8_t* data, int width, int height, int channels, bool clockwise, bool mirror) {
    Prepared p;
    p.owned.resize(byte_count(width, height, channels));
    if (clockwise) {
        rotate_clockwise(data, width, height, channels, p.owned.data());
    } else {
        rotate_counter_clockwise(data, width, height, channels, p.owned.data());
    }
    // Taken after the resize, which may move the vector's storage.
    p.data = p.owned.data();
    p.width = height;
    p.height = width;
    p.mirror = mirror;
    p.turned = true;
    return p;
}

Prepared as_is(std::uint8_t* data, int width, int height, bool mirror) {
    Prepared p;
    p.data = data;
    p.width = width;
    p.height = height;
    p.mirror = mirror;
    return p;
}

}  // namespace

Prepared prepare_native(void* data, int width, int height, bool mirror, int orientation) {
    constexpr int kRGBA = 4;
    auto* pixels = static_cast<std::uint8_t*>(data);
    switch (orientation) {
        case 1000: flip_vertical(pixels, width, height, kRGBA); return as_is(pixels, width, height, mirror);
        case 1001: return turn90(pixels, width, height, kRGBA, true, !mirror);
        case 1002: return turn90(pixels, width, height, kRGBA, false, !mirror);
        case 1003: return as_is(pixels, width, height, !mirror);
        default: return as_is(pixels, width, height, mirror);
    }
}

Prepared prepare_unity(void* data, int width, int height, bool mirror, int orientation) {
    constexpr int kRGB = 3;
    auto* pixels = static_cast<std::uint8_t*>(data);
    switch (orientation) {
        case 1001: return turn90(pixels, width, height, kRGB, true, !mirror);
        case 1002: return turn90(pixels, width, height, kRGB, false, !mirror);
        case 1003: flip_both(pixels, width, height, kRGB); return as_is(pixels, width, height, !mirror);
        // Unlike prepare_native, an unlisted code inverts the mirror flag here too.
        default: return as_is(pixels, width, height, !mirror);
    }
}

}  // namespace tvk::texture
