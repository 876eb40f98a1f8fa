#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvo {

inline constexpr size_t kMaxExternalLinkBytes = 2048;

// external_link checks a link the page asks to open outside: at most 2048
// bytes, an absolute http, https or mailto URL without user name or
// password. Answers the URL's serialisation, the very form that was
// checked, for the opener; nothing means "refused".
std::optional<std::string> external_link(std::string_view url);

}  // namespace quvo
