/*
 * Turns manifests and capabilities from JSON into a flat map of allowed command keys, and checks
 * requests against that map. parse_manifest and parse_capability validate the input,
 * resolve_capability expands permission references through Resolution, and check_command makes the
 * decision for a single request. command_key gives grants and denials the same spelling, and a
 * request has to arrive under that spelling to match. Failures are returned as text, and nothing
 * is granted unless a capability names it.
 */
#include "core/access_control.h"

#include <algorithm>
#include <set>

namespace quvo {
namespace {

using nlohmann::json;

// An absent member counts as an empty list, while a value that is not a list of texts answers
// nothing. Callers can thus treat lists as optional and still refuse malformed ones.
std::optional<std::vector<std::string>> string_list(const json& j, const char* name) {
  if (!j.contains(name)) return std::vector<std::string>{};
  const json& list = j.at(name);
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Splits a permission reference into its manifest and identifier: "core:event:allow-listen"
// names "allow-listen" of "core:event"; a bare identifier belongs to `home`.
std::pair<std::string, std::string> split_reference(std::string_view ref, std::string_view home) {
  const auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {std::string(home), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

// Collects the grants and denials of one capability while walking its references. It holds the
// manifests by reference, so the map has to outlive it.
struct Resolution {
  const std::map<std::string, Manifest>& manifests;
  std::set<std::string> granted;
  std::set<std::string> denied;
  // Keys are never taken out again, so this stops endless recursion and also skips a reference met
  // a second time.
  std::set<std::string> visiting;

  // Adds one reference and, for a default set, everything below it; answers an error text on
  // failure. References inside a set are resolved with that set's manifest as home, so a bare
  // "allow-listen" in the default set of "core:event" means "core:event:allow-listen".
  std::optional<std::string> add(std::string_view ref, std::string_view home) {
    auto [manifest_name, id] = split_reference(ref, home);
    const std::string key = manifest_name + ":" + id;
    if (!visiting.insert(key).second) return std::nullopt;  // sets may refer to each other
    auto m = manifests.find(manifest_name);
    if (m == manifests.end()) return "unknown manifest " + manifest_name;
    // The word "default" is handled before the permission lookup, so it always means the
    // manifest's default set.
    if (id == "default") {
      if (!m->second.default_set) return "manifest " + manifest_name + " has no default set";
      for (const auto& inner : m->second.default_set->permissions) {
        if (auto err = add(inner, manifest_name)) return err;
      }
      return std::nullopt;
    }
    auto p = m->second.permissions.find(id);
    if (p == m->second.permissions.end()) return "unknown permission " + std::string(ref);
    for (const auto& c : p->second.allow) granted.insert(command_key(manifest_name, c));
    for (const auto& c : p->second.deny) denied.insert(command_key(manifest_name, c));
    return std::nullopt;
  }
};

}  // namespace

std::variant<Manifest, std::string> parse_manifest(const json& source) {
  if (!source.is_object()) return std::string("manifest is not an object");
  Manifest out;
  // Checked here because string_list cannot tell an absent list from an empty one: an empty
  // default set resolves to nothing, but a missing one is an error when referenced.
  if (source.contains("default")) {
    auto list = string_list(source, "default");
    if (!list) return std::string("default set is not a list of texts");
    out.default_set = PermissionSet{"default", *list};
  }
  if (source.contains("permissions")) {
    const json& perms = source.at("permissions");
    if (!perms.is_array()) return std::string("permissions is not a list");
    for (const auto& p : perms) {
      if (!p.is_object() || !p.contains("identifier") || !p.at("identifier").is_string()) {
        return std::string("permission without identifier");
      }
      Permission perm;
      perm.identifier = p.at("identifier").get<std::string>();
      auto allow = string_list(p, "allow");
      auto deny = string_list(p, "deny");
      if (!allow || !deny) return "permission " + perm.identifier + ": bad command list";
      perm.allow = *allow;
      perm.deny = *deny;
      if (p.contains("scope")) perm.scope = p.at("scope");
      // emplace keeps the existing entry and reports false, which is how a repeated identifier is
      // noticed.
      if (!out.permissions.emplace(perm.identifier, perm).second) {
        return "duplicate permission " + perm.identifier;
      }
    }
  }
  return out;
}

std::variant<Capability, std::string> parse_capability(const json& source) {
  if (!source.is_object() || !source.contains("identifier") ||
      !source.at("identifier").is_string()) {
    return std::string("capability without identifier");
  }
  Capability out;
  out.identifier = source.at("identifier").get<std::string>();
  auto windows = string_list(source, "windows");
  auto permissions = string_list(source, "permissions");
  if (!windows || !permissions) return std::string("capability: bad list");
  out.windows = *windows;
  out.permissions = *permissions;
  // Without a boolean here the capability keeps the default of true and so stays limited to local
  // pages.
  if (source.contains("local") && source.at("local").is_boolean()) {
    out.local = source.at("local").get<bool>();
  }
  return out;
}

// For example, "core:event" with "listen" gives "plugin:event|listen", while kAppManifest with
// "notify" gives just "notify".
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kAppManifest) return std::string(command);
  std::string_view facility = manifest;
  if (facility.rfind("core:", 0) == 0) facility.remove_prefix(5);
  return "plugin:" + std::string(facility) + "|" + std::string(command);
}

std::variant<AllowedCommands, std::string> resolve_capability(
    const std::map<std::string, Manifest>& manifests, const Capability& capability) {
  Resolution r{manifests, {}, {}, {}};
  for (const auto& ref : capability.permissions) {
    if (auto err = r.add(ref, kAppManifest)) return *err;
  }
  AllowedCommands out;
  // Denials are applied only after all references have been expanded, so their order in the
  // capability does not matter.
  for (const auto& key : r.granted) {
    if (r.denied.count(key)) continue;
    out.emplace(key, ResolvedCommand{capability.windows, {}, capability.local});
  }
  return out;
}

std::optional<std::string> check_command(const AllowedCommands& allowed, std::string_view key,
                                         std::string_view window_label, bool local_page) {
  // The key and the window label are compared exactly, with no wildcards or case folding. An entry
  // marked local passes only for a local page; one that is not local passes for both kinds.
  auto it = allowed.find(std::string(key));
  const bool pass = it != allowed.end() && (local_page || !it->second.local) &&
                    std::find(it->second.windows.begin(), it->second.windows.end(), window_label) !=
                        it->second.windows.end();
  if (pass) return std::nullopt;
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace quvo
