/*
 * Accepts or drops links meant for the program itself. normalize_link trims, limits the size,
 * parses and then checks credentials, scheme and host; first_link_in_args applies it to arguments
 * in turn.
 */
#include "core/link_filter.h"

#include <algorithm>

#include "core/url.h"
#include "core/utf8.h"

#ifndef QUVO_WEB_HOST
#define QUVO_WEB_HOST "quvo.app"
#endif

namespace quvo {

const std::array<std::string_view, 3> kAllowedLinkHosts = {QUVO_WEB_HOST, "www." QUVO_WEB_HOST,
                                                           "app." QUVO_WEB_HOST};

bool is_allowed_host(std::string_view host, std::span<const std::string_view> hosts) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

std::optional<std::string> normalize_link(std::string_view text,
                                          std::span<const std::string_view> hosts) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxLinkBytes) return std::nullopt;
  const auto url = parse_url(trimmed);
  if (!url) return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  // The parser drops the default port, so an explicit :443 passes while :8443 does not.
  const bool web_link = url->scheme() == "https" && !url->port() && url->has_host() &&
                        is_allowed_host(url->hostname(), hosts);
  if (!web_link && url->scheme() != kLinkScheme) return std::nullopt;
  return url->href();
}

std::optional<std::string> first_link_in_args(std::span<const std::string>& args,
                                              std::span<const std::string_view> hosts) {
  while (!args.empty()) {
    auto link = normalize_link(args.front(), hosts);
    // Advances before the result is looked at, so the next call starts after a link that was
    // found.
    args = args.subspan(1);
    if (link) return link;
  }
  return std::nullopt;
}

}  // namespace quvo
