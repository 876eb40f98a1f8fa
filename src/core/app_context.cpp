/*
 * Turns the compiled-in texts and tables into one AppContext, or into the text of the first
 * problem met. make_context parses the configuration first, because the version, the capability
 * list and the page policies depend on it; manifests come before capabilities, because resolving a
 * capability looks permissions up in them. JSON is parsed without exceptions, so malformed text
 * becomes a discarded value that the type checks then report. Afterwards page_policy answers from
 * the policies stored for HTML files, or composes one for any other path.
 */
#include "core/app_context.h"

#include <charconv>

namespace quvo {
namespace {

using nlohmann::json;

// Answers an error text on failure and nothing on success; out is written only on success.
std::optional<std::string> text_member(const json& j, const char* name, std::string& out) {
  if (!j.contains(name) || !j.at(name).is_string()) return std::string("missing text ") + name;
  out = j.at(name).get<std::string>();
  return std::nullopt;
}

// An absent list is an error here, unlike in string_list of access control, so the configuration
// has to spell out even an empty one.
std::optional<std::string> list_member(const json& j, const char* name,
                                       std::vector<std::string>& out) {
  if (!j.contains(name) || !j.at(name).is_array()) return std::string("missing list ") + name;
  for (const auto& item : j.at(name)) {
    if (!item.is_string()) return std::string("non-text entry in ") + name;
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::variant<AppConfig, std::string> parse_config(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::string("configuration is not a JSON object");
  AppConfig c;
  // The braced list runs its calls from left to right before the loop body starts, so all members
  // are read and the leftmost error is reported. With appName and devServerUrl both absent, the
  // answer is "missing text appName".
  for (auto err :
       {text_member(j, "appName", c.app_name), text_member(j, "appVersion", c.app_version),
        text_member(j, "appIdentifier", c.app_identifier),
        text_member(j, "devServerUrl", c.dev_server_url),
        text_member(j, "webAssetsDir", c.web_assets_dir),
        list_member(j, "cspUnmodifiedDirectives", c.csp_unmodified_directives),
        list_member(j, "capabilityIds", c.capability_ids),
        list_member(j, "bundleIcons", c.bundle_icons)}) {
    if (err) return *err;
  }
  if (!j.contains("contentSecurityPolicy") || !j.at("contentSecurityPolicy").is_object()) {
    return std::string("missing contentSecurityPolicy");
  }
  for (const auto& [directive, sources] : j.at("contentSecurityPolicy").items()) {
    if (!sources.is_string()) return "directive " + directive + " is not a text";
    c.content_security_policy[directive] = sources.get<std::string>();
  }
  if (!j.contains("exposeHostApi") || !j.at("exposeHostApi").is_boolean()) {
    return std::string("missing exposeHostApi");
  }
  // The source has to state this value; the default of true in AppConfig never stands in for a
  // missing one.
  c.expose_host_api = j.at("exposeHostApi").get<bool>();
  if (!j.contains("pluginSettings") || !j.at("pluginSettings").is_object()) {
    return std::string("missing pluginSettings");
  }
  c.plugin_settings = j.at("pluginSettings");
  return c;
}

// The development address must be plain http on the loopback name with an explicit port.
bool dev_server_url_parses(std::string_view url) {
  constexpr std::string_view kPrefix = "http://localhost:";
  if (url.rfind(kPrefix, 0) != 0) return false;
  url.remove_prefix(kPrefix.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
  return ec == std::errc() && port > 0 && port < 65536 && std::string_view(end) == "/";
}

}  // namespace

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Each round reads one number, and the second and third expect a dot before it.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // Refuses a missing number, as in "1.2.", and a leading zero: "1.0.3" passes but "1.03.0" does
    // not. The end test has to come before the character is read.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // Covers a character that is not a digit and a number that does not fit 64 bits.
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  // Leftover text, such as "-beta" in "1.2.3-beta", makes the whole version invalid.
  if (p != end) return std::nullopt;
  return v;
}

std::variant<AppContext, std::string> make_context(const ContextSources& sources) {
  AppContext ctx;
  auto config = parse_config(sources.config_json);
  if (auto* err = std::get_if<std::string>(&config)) return "configuration: " + *err;
  ctx.config = std::move(std::get<AppConfig>(config));
  if (!dev_server_url_parses(ctx.config.dev_server_url)) {
    return std::string("configuration: devServerUrl does not parse");
  }
  ctx.assets = sources.assets;

  const json package = json::parse(sources.package_json, nullptr, false);
  if (!package.is_object()) return std::string("package information is not a JSON object");
  for (auto err : {text_member(package, "name", ctx.package.name),
                   text_member(package, "authors", ctx.package.authors),
                   text_member(package, "description", ctx.package.description),
                   text_member(package, "packageName", ctx.package.package_name)}) {
    if (err) return "package information: " + *err;
  }
  // The version is taken from the configuration; the package text supplies only the descriptive
  // members.
  auto version = parse_semver(ctx.config.app_version);
  if (!version) return "package version does not parse: " + ctx.config.app_version;
  ctx.package.version = *version;

  for (const auto& [name, text] : sources.manifests_json) {
    // Malformed JSON fails the object test in parse_manifest, so it is reported under the
    // manifest's name as "manifest is not an object".
    auto manifest = parse_manifest(json::parse(text, nullptr, false));
    if (auto* err = std::get_if<std::string>(&manifest)) return "manifest " + name + ": " + *err;
    ctx.access_manifests.emplace(name, std::move(std::get<Manifest>(manifest)));
  }
  // Only capabilities listed in the configuration take effect; others in the sources are not even
  // parsed.
  for (const auto& id : ctx.config.capability_ids) {
    auto source = sources.capabilities_json.find(id);
    if (source == sources.capabilities_json.end()) return "unknown capability " + id;
    auto capability = parse_capability(json::parse(source->second, nullptr, false));
    if (auto* err = std::get_if<std::string>(&capability)) return "capability " + id + ": " + *err;
    for (const auto& pattern : std::get<Capability>(capability).windows) {
      if (pattern.empty()) return "capability " + id + ": empty window pattern";
    }
    auto resolved = resolve_capability(ctx.access_manifests, std::get<Capability>(capability));
    if (auto* err = std::get_if<std::string>(&resolved)) return "capability " + id + ": " + *err;
    // merge leaves keys that are already present untouched, so for a command granted by two
    // capabilities the entry of the one listed first stays.
    ctx.allowed_commands.merge(std::get<AllowedCommands>(resolved));
  }

  // With the host API switched off the list stays empty.
  if (ctx.config.expose_host_api) {
    for (auto script : sources.page_scripts) ctx.global_api_scripts.emplace_back(script);
  }
  ctx.tray_icon_png = sources.tray_icon_png;
  ctx.asset_scheme = sources.asset_scheme;
  ctx.asset_host = sources.asset_host;

  const std::vector<std::string> script_hashes(ctx.assets.script_hashes.begin(),
                                               ctx.assets.script_hashes.end());
  for (const auto& file : ctx.assets.files) {
    if (!is_html_path(file.path)) continue;
    // Stored under the file's exact path, with the shared script hashes and those of the page
    // itself.
    ctx.page_policies.emplace(
        std::string(file.path),
        policy_text(ctx.config.content_security_policy, ctx.config.csp_unmodified_directives,
                    script_hashes, hashes_of_page(ctx.assets, file.path)));
  }
  return ctx;
}

std::string page_policy(const AppContext& context, std::string_view path) {
  auto it = context.page_policies.find(path);
  if (it != context.page_policies.end()) return it->second;
  // Reached for a path without a stored policy. It gets the shared script hashes and an empty list
  // in place of a page's own.
  const std::vector<std::string> hashes(context.assets.script_hashes.begin(),
                                        context.assets.script_hashes.end());
  return policy_text(context.config.content_security_policy,
                     context.config.csp_unmodified_directives, hashes, {});
}

}  // namespace quvo
