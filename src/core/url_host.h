#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvo {

// parse_host runs the WHATWG host parser on `input` (valid UTF-8) and
// answers the serialized host: a lower-case ASCII domain, a dotted IPv4
// address, a bracketed IPv6 address, or for `opaque` (non-special
// schemes) the percent-encoded opaque host. Returns nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

// domain_to_ascii is UTS #46 ToASCII with the URL Standard's options
// (no hyphen, STD3 or DNS length checks; bidi and joiner checks; non-
// transitional), followed by the forbidden domain code point check.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace quvo
