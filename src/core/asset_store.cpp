/*
 * Finds embedded files by request path, unpacks them and names their content type. A lookup tries
 * several spellings of the path, each by binary search over the sorted table, and answers a
 * pointer into that table rather than a copy. Decompression is a separate step, so looking a file
 * up costs no unpacking. No function here keeps state between calls.
 */
#include "core/asset_store.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quvo {
namespace {

const EmbeddedAsset* find_exact(const AssetTable& table, std::string_view path) {
  // Relies on the table being sorted by the same byte-wise order that string_view's < uses; in an
  // unsorted table, stored files could be missed. lower_bound answers the first path not less than
  // the wanted one, so equality still has to be checked.
  auto it = std::lower_bound(table.files.begin(), table.files.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != table.files.end() && it->path == path ? &*it : nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  const std::string p(path);
  // The order decides which file wins: an exact name beats the ".html" form, which beats a
  // folder's index. "/legal/privacy" is found at the second try as "/legal/privacy.html".
  for (const std::string& candidate : {p, p + ".html", p + "/index.html"}) {
    if (const auto* found = find_exact(table, candidate)) return found;
  }
  return find_exact(table, "/index.html");
}

std::vector<std::string> hashes_of_page(const AssetTable& table, std::string_view path) {
  // Needs the stored path of the page: none of find_asset's fallbacks apply here.
  for (const auto& page : table.page_hashes) {
    if (page.path == path) return {page.hashes.begin(), page.hashes.end()};
  }
  return {};
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<unsigned char, 64 * 1024> chunk;
  const uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  BrotliDecoderResult result;
  // Each round offers the whole chunk again, and avail_out comes back as the unused part, so the
  // difference is what was written. A file of 150 KiB can thus arrive as 64, 64 and 22 KiB.
  do {
    uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Released before the result is judged, so the success and failure returns below both leave no
  // decoder behind.
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends the loop asking for more input, which is not success. Bytes left over
  // after a complete stream also count as corrupt.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Matching is case-sensitive. Each extension begins with its only dot, so none is a suffix of
  // another and the order of the rows does not matter: ".mjs" does not end with ".js".
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

bool is_html_path(std::string_view path) { return ends_with(path, ".html"); }

}  // namespace quvo
