// The front-end carried inside the program: every file of the built bundle,
// brotli-compressed, decompressed once when first served.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kvdesk {

namespace generated {
struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-abc.js", ...
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t plain_size;
};
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const bool kFrontEndBuilt;  // false: the built-in "not built" page stands in
}  // namespace generated

struct ServedAsset {
  std::shared_ptr<const std::string> body;
  std::string mime;
  bool is_page = false;  // the front-end's page (index.html)
};

class Assets {
 public:
  // The asset at a request path (query and fragment ignored, percent-decoded).
  // "/" and every path that is not an asset answer the page, so front-end
  // routes such as "/report" open the page at that route.
  ServedAsset serve(std::string_view request_path) const;
  bool front_end_built() const { return generated::kFrontEndBuilt; }

 private:
  ServedAsset load(const generated::EmbeddedAsset& a) const;

  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const std::string>> cache_;
};

std::string percent_decode(std::string_view s);

// The media type of a local file by its extension (application/octet-stream
// when unknown).
std::string mime_for_path(const std::string& path);

}  // namespace kvdesk
