/*
 * Answers request paths from a table of compressed files built into the program. serve()
 * normalises the path and scans the table, and load() unpacks the match and keeps the result in
 * cache_, which mutex_ guards. Bodies are handed out as shared pointers, so a response can hold
 * one without copying it. A path with no match gets the front-end's page instead of an error.
 */
#include "core/Assets.h"

#include <brotli/decode.h>

#include <cctype>
#include <stdexcept>

namespace kvdesk {

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the "%". "%41" gives 4 * 16 + 1 = 65, the letter A, while "100%"
    // and "%zz" are kept as written. A "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string mime_for_path(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},     {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"}, {"webm", "video/webm"},   {"ogv", "video/ogg"},       {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},        {"ogg", "audio/ogg"},     {"m4a", "audio/mp4"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"png", "image/png"},     {"gif", "image/gif"},       {"webp", "image/webp"},
      {"bmp", "image/bmp"},        {"svg", "image/svg+xml"}, {"csv", "text/csv"},        {"txt", "text/plain"},
      {"json", "application/json"}};
  // Searching for the dot and the slash together keeps a dot in a folder name from counting: in
  // "/v1.2/clip" the last hit is the slash, so there is no extension.
  auto dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return "application/octet-stream";
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

ServedAsset Assets::load(const generated::EmbeddedAsset& a) const {
  std::shared_ptr<const std::string> body;
  {
    // The lock covers only the lookup, so a slow decompression does not hold up requests for other
    // assets.
    std::lock_guard lock(mutex_);
    auto it = cache_.find(a.path);
    if (it != cache_.end()) body = it->second;
  }
  if (!body) {
    auto plain = std::make_shared<std::string>(a.plain_size, '\0');
    // On input this is the room in the buffer, on output the bytes written. It must equal
    // plain_size again, or the asset counts as damaged.
    std::size_t size = a.plain_size;
    if (a.plain_size > 0 &&
        (BrotliDecoderDecompress(a.size, a.data, &size, reinterpret_cast<uint8_t*>(plain->data())) !=
             BROTLI_DECODER_RESULT_SUCCESS ||
         size != a.plain_size))
      throw std::runtime_error(std::string("embedded asset is damaged: ") + a.path);
    std::lock_guard lock(mutex_);
    // Two threads may unpack the same asset at once. emplace keeps the entry that came first, so
    // both return the same body and the spare copy is freed.
    body = cache_.emplace(a.path, std::move(plain)).first->second;
  }
  return ServedAsset{body, a.mime, std::string_view(a.path) == "/index.html"};
}

ServedAsset Assets::serve(std::string_view request_path) const {
  std::string_view p = request_path;
  // The query is cut before decoding, so an encoded "%3F" stays part of the path and does not
  // start a query.
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  std::string path = percent_decode(p);
  if (path.empty() || path == "/") path = "/index.html";
  const generated::EmbeddedAsset* page = nullptr;
  for (std::size_t i = 0; i < generated::kAssetCount; ++i) {
    const auto& a = generated::kAssets[i];
    if (path == a.path) return load(a);
    // Remembered during the scan, so the fallback needs no second pass.
    if (std::string_view(a.path) == "/index.html") page = &a;
  }
  if (!page) throw std::runtime_error("the embedded front-end has no page");
  return load(*page);
}

}  // namespace kvdesk
