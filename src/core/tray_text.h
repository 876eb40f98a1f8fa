#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quvo {

// tooltip_text answers the tray tooltip for an unread count: "Quvo", "Quvo (n)" or "Quvo (99+)".
std::string tooltip_text(std::uint32_t count);

// sanitize_tray_label drops control characters, trims White_Space and keeps 64 code points of a
// menu text from the page; an empty result answers `fallback`. `text` must be valid UTF-8.
std::string sanitize_tray_label(std::string_view text, std::string_view fallback);

}  // namespace quvo
