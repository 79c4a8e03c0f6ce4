// The panel's web content, stored Brotli-compressed in the executable and
// served from memory.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ramparo {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/…"
  std::string_view content_type;  // from the file's extension
  const unsigned char* data;      // Brotli stream
  size_t size;
  size_t original_size;
};

// The table written at build time from the web build's output.
std::span<const EmbeddedAsset> embedded_assets();

struct ContentResponse {
  int status;  // 200 or 404
  std::string_view content_type;
  std::string body;
};

// Answers a request for `path` (the URI's path, query and fragment already
// removed): the decompressed file, or 404 for anything not embedded.
ContentResponse serve_content(std::string_view path);

}  // namespace ramparo
