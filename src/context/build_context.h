#pragma once

#include <string>
#include <variant>

#include "core/app_context.h"

namespace quvo {

// The private scheme and host of the asset origin.
inline constexpr const char* kAssetScheme = "quvo-app";
inline constexpr const char* kAssetHost = "localhost";

// build_context assembles the compiled context: configuration, embedded web client, access
// lists and page scripts. Answers the first failure as text.
std::variant<AppContext, std::string> build_context();

}  // namespace quvo
