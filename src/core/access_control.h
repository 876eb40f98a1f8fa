#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quvo {

// Manifest key under which the program's own permissions are kept.
inline constexpr std::string_view kAppManifest = "__app__";

// Permission grants and denies commands; a denial wins over any grant.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<nlohmann::json> scope;  // {"allow": [...], "deny": [...]} when present
};

// PermissionSet names a group of permission references (its own manifest's, or "manifest:id").
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

// Manifest is the permissions one facility (or the program) publishes.
struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
};

// Capability grants permissions to windows and pages.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = true;  // pages of the asset origin only
  std::vector<std::string> permissions;
};

// ResolvedCommand is what the check compares a request with.
struct ResolvedCommand {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
};

using AllowedCommands = std::map<std::string, ResolvedCommand>;

// parse_manifest reads a manifest's JSON form, or answers why it could not.
std::variant<Manifest, std::string> parse_manifest(const nlohmann::json& source);

// parse_capability reads a capability's JSON form, or answers why it could not.
std::variant<Capability, std::string> parse_capability(const nlohmann::json& source);

// command_key answers the key a command of a manifest is checked under: the bare name for the
// program's manifest, "plugin:<facility>|<name>" for a facility's ("core:event" is "event").
std::string command_key(std::string_view manifest, std::string_view command);

// resolve_capability expands the capability's permissions and sets into allowed commands.
// Answers the first unknown reference as an error text.
std::variant<AllowedCommands, std::string> resolve_capability(
    const std::map<std::string, Manifest>& manifests, const Capability& capability);

// check_command answers nothing when the request may pass, else the refusal text.
std::optional<std::string> check_command(const AllowedCommands& allowed, std::string_view key,
                                         std::string_view window_label, bool local_page);

}  // namespace quvo
