#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "core/asset_store.h"

// Tables the build generates from config/, src/manifests/, src/page/ and the web client.
namespace quvo::generated {

extern const std::string_view kConfigJson;
extern const std::string_view kPackageJson;
using NamedText = std::pair<std::string_view, std::string_view>;
extern const std::span<const NamedText> kManifests;           // by manifest name
extern const std::span<const NamedText> kCapabilities;        // by capability identifier
extern const std::span<const std::string_view> kPageScripts;  // core first, then the facilities

extern const AssetTable kAssets;
extern const std::span<const unsigned char> TrayIconPng;

}  // namespace quvo::generated
