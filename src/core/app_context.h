#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/access_control.h"
#include "core/asset_store.h"
#include "core/content_policy.h"

namespace quvo {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// parse_semver reads "major.minor.patch" (no pre-release), or answers nothing.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// AppConfig is the compiled configuration, under the names its sources use.
struct AppConfig {
  std::string app_name;
  std::string app_version;
  std::string app_identifier;
  ContentPolicy content_security_policy;
  std::vector<std::string> csp_unmodified_directives;
  std::vector<std::string> capability_ids;
  bool expose_host_api = true;
  std::string dev_server_url;
  std::string web_assets_dir;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugin_settings;
};

// RgbaImage is a decoded image, 4 bytes a pixel, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// ContextSources is everything the build compiled in, as text and tables.
struct ContextSources {
  std::string_view config_json;
  std::string_view package_json;
  std::map<std::string, std::string_view> manifests_json;     // by manifest name
  std::map<std::string, std::string_view> capabilities_json;  // by capability identifier
  AssetTable assets;
  std::vector<std::string_view> page_scripts;
  std::span<const unsigned char> tray_icon_png;
  std::string asset_scheme;
  std::string asset_host;
};

// AppContext is the read-only record the shell runs on, built once per start.
struct AppContext {
  AppConfig config;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  std::map<std::string, Manifest> access_manifests;
  AllowedCommands allowed_commands;
  std::vector<std::string> global_api_scripts;
  std::span<const unsigned char> tray_icon_png;
  std::string asset_scheme;  // the private scheme of the asset origin
  std::string asset_host;    // its host, "localhost"
  std::map<std::string, std::string, std::less<>> page_policies;  // policy text per HTML page

  std::string asset_origin() const { return asset_scheme + "://" + asset_host; }
};

// make_context assembles the context from the compiled sources; answers the first failure.
std::variant<AppContext, std::string> make_context(const ContextSources& sources);

// page_policy answers the policy text served with the HTML page at `path`.
std::string page_policy(const AppContext& context, std::string_view path);

}  // namespace quvo
