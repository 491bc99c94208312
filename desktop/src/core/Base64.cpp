/*
 * Converts between bytes and base64 text with libsodium, and cuts the encoded part out of a data
 * URL. Callers with a data URL run base64_payload first, because the decoder accepts no prefix.
 */
#include "core/Base64.h"

#include <sodium.h>

#include <vector>

#include "core/CommandError.h"

namespace kvdesk {

std::string base64_decode(std::string_view text) {
  // sodium_init returns 1 when it has already run, so repeated calls are fine and only a negative
  // result is a failure.
  if (sodium_init() < 0) throw CommandError("Base64 decoder unavailable");
  if (text.size() % 4 != 0)
    throw CommandError("Invalid base64 input: length " + std::to_string(text.size()) + " is not a multiple of 4");
  // Four characters give at most three bytes. The extra byte keeps the buffer non-empty for empty
  // text.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
    throw CommandError("Invalid base64 input at offset " + std::to_string(offset));
  }
  return std::string(reinterpret_cast<const char*>(out.data()), written);
}

std::string base64_encode(std::string_view bytes) {
  if (sodium_init() < 0) throw CommandError("Base64 encoder unavailable");
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes a closing zero byte, where this constructor stops.
  return std::string(out.data());
}

// Returns a view into the caller's text, which must outlive it.
std::string_view base64_payload(std::string_view text) {
  auto first = text.find(',');
  if (first == std::string_view::npos) return text;
  auto rest = text.substr(first + 1);
  auto second = rest.find(',');
  return second == std::string_view::npos ? rest : rest.substr(0, second);
}

}  // namespace kvdesk
