#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quvo {

// EmbeddedAsset is one file of the web client as the build embedded it: a Brotli stream.
struct EmbeddedAsset {
  std::string_view path;  // as the page requests it, beginning with "/"
  std::string_view mime;
  std::span<const unsigned char> brotli;
};

// PageHashes lists the hashes of one HTML page's own inline scripts and styles.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// AssetTable is the read-only store made at build time; `files` is sorted by path.
struct AssetTable {
  std::span<const EmbeddedAsset> files;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every .js file
  std::span<const PageHashes> page_hashes;
};

// find_asset looks a request path up: as given, + ".html", + "/index.html", then "/index.html".
// Answers nothing only when the store has no index page either.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// hashes_of_page answers the per-page list of `path`, empty when the page has none.
std::vector<std::string> hashes_of_page(const AssetTable& table, std::string_view path);

// brotli_decompress answers the bytes of one whole Brotli stream, or nothing when it is corrupt.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// mime_type_for answers the content type the asset origin serves for a file name.
std::string_view mime_type_for(std::string_view path);

// is_html_path answers whether a served file is an HTML page.
bool is_html_path(std::string_view path);

}  // namespace quvo
