#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvo {

// ExternalUrl is what open_external needs of a parsed absolute URL.
struct ExternalUrl {
  std::string scheme;    // lower case
  std::string username;
  bool has_password = false;
  std::string href;      // the cleaned text: outer C0/space and inner tab/newline removed
};

// parse_external_url reads an absolute URL the way the URL standard's first steps do: outer C0
// controls and spaces and every tab and newline are removed, the scheme is lower-cased, and a
// special scheme needs a non-empty host. A stand-in until the full URL parser is used here.
std::optional<ExternalUrl> parse_external_url(std::string_view text);

}  // namespace quvo
