/*
 * Formats the unread count for the tooltip and cleans menu labels by chaining the helpers from
 * unicode_text.
 */
#include "core/tray_text.h"

#include "core/unicode_text.h"

namespace quvo {

std::string tooltip_text(std::uint32_t count) {
  if (count == 0) return "Quvo";
  return "Quvo (" + (count > 99 ? std::string("99+") : std::to_string(count)) + ")";
}

std::string sanitize_tray_label(std::string_view text, std::string_view fallback) {
  const std::string kept = keep_code_points(trim_white_space(remove_control_characters(text)), 64);
  if (kept.empty()) return std::string(fallback);
  // The cut at 64 code points can fall just after a space, so the end is trimmed again.
  return trim_white_space_end(kept);
}

}  // namespace quvo
