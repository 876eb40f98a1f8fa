#pragma once

#include <string>
#include <string_view>

#include "core/app_context.h"

namespace quvo {

// AssetResponse is what the asset origin answers for one request.
struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
};

// serve_asset answers a request path of the asset origin: the file found by the lookup order,
// decompressed; every served HTML page carries the page's policy as its first head element.
// A corrupt stream or an empty store answers status 500 or 404.
AssetResponse serve_asset(const AppContext& context, std::string_view path);

}  // namespace quvo
