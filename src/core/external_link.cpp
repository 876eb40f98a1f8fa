#include "core/external_link.h"

#include "core/url.h"

namespace quvo {

std::optional<std::string> external_link(std::string_view text) {
  if (text.size() > kMaxExternalLinkBytes) return std::nullopt;
  const auto url = parse_url(text);
  if (!url) return std::nullopt;
  const auto& scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  return url->href();
}

}  // namespace quvo
