// Standard base64 (RFC 4648 alphabet with "+" and "/", padding required).
#pragma once

#include <string>
#include <string_view>

namespace kvdesk {

// Decodes strictly; throws CommandError with the decoder's text on bad input.
std::string base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The base64 part of a frame or snapshot text: the text between the first comma
// and the next comma (or the end) when it holds a comma (a data URL), else all
// of it.
std::string_view base64_payload(std::string_view text);

}  // namespace kvdesk
