#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quvo {

// The product's web host, its www form and its app subdomain (build
// configuration), compared byte for byte with the host as the URL parser
// serialises it.
extern const std::array<std::string_view, 3> kAllowedLinkHosts;

// The URL scheme of the program's own links.
inline constexpr std::string_view kLinkScheme = "quvo";

// Texts longer than this (after trimming) are never links.
inline constexpr size_t kMaxLinkBytes = 512;

// is_allowed_host answers whether `host` equals an entry of `hosts`.
bool is_allowed_host(std::string_view host,
                     std::span<const std::string_view> hosts = kAllowedLinkHosts);

// normalize_link answers the canonical text of a link the program accepts:
// a `quvo` link, or an https link without credentials or port on an allowed
// host. The answer is always the URL parser's serialisation, never the
// input. Returns nothing for anything else.
std::optional<std::string> normalize_link(
    std::string_view text, std::span<const std::string_view> hosts = kAllowedLinkHosts);

// first_link_in_args advances `args` past the next argument normalize_link
// accepts and answers its normalised form; nothing once the arguments are
// used up. `args` starts after the program path.
std::optional<std::string> first_link_in_args(
    std::span<const std::string>& args,
    std::span<const std::string_view> hosts = kAllowedLinkHosts);

}  // namespace quvo
