#include "core/asset_origin.h"

#include "core/asset_store.h"
#include "core/content_policy.h"

namespace quvo {

AssetResponse serve_asset(const AppContext& context, std::string_view path) {
  const EmbeddedAsset* file = find_asset(context.assets, path);
  if (!file) return {404, "text/plain; charset=utf-8", "not found"};
  auto bytes = brotli_decompress(file->brotli);
  if (!bytes) return {500, "text/plain; charset=utf-8", "corrupt asset"};
  // Decided by the file served, not the path asked: a deep path answered by the index page
  // carries the policy too. Responses carry no headers here, so the policy goes into a meta
  // element.
  if (is_html_path(file->path)) {
    bytes = insert_policy_meta(*bytes, meta_policy(page_policy(context, file->path)));
  }
  return {200, std::string(file->mime), std::move(*bytes)};
}

}  // namespace quvo
