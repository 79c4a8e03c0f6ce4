/*
 * Finds a path in the embedded table by exact match and decompresses its Brotli stream into a new
 * body for each request.
 */
#include "content.hpp"

#include <brotli/decode.h>

namespace ramparo {

ContentResponse serve_content(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path != path) continue;
    std::string body(asset.original_size, '\0');
    // Holds the room in the body going in and the bytes written coming out, so a short stream is
    // noticed.
    size_t decoded = body.size();
    auto* out = reinterpret_cast<uint8_t*>(body.data());
    if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, out) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.original_size) {
      break;  // a damaged table entry serves nothing
    }
    return {200, asset.content_type, std::move(body)};
  }
  return {404, "text/plain", "Not Found"};
}

}  // namespace ramparo
