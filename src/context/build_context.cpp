/*
 * Gathers the tables generated by the build into one ContextSources and hands it to make_context,
 * which does the parsing and checking.
 */
#include "context/build_context.h"

#include "context/context_sources.h"

namespace quvo {

std::variant<AppContext, std::string> build_context() {
  ContextSources sources;
  sources.config_json = generated::kConfigJson;
  sources.package_json = generated::kPackageJson;
  // Each name is copied into a std::string key, while the text stays a view into the generated
  // table.
  for (const auto& [name, text] : generated::kManifests)
    sources.manifests_json[std::string(name)] = text;
  for (const auto& [id, text] : generated::kCapabilities)
    sources.capabilities_json[std::string(id)] = text;
  sources.assets = generated::kAssets;
  sources.page_scripts.assign(generated::kPageScripts.begin(), generated::kPageScripts.end());
  sources.tray_icon_png = generated::TrayIconPng;
  sources.asset_scheme = kAssetScheme;
  sources.asset_host = kAssetHost;
  return make_context(sources);
}

}  // namespace quvo
