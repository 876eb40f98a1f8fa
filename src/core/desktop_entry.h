#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvo {

// desktop_exec_arg quotes one argument for a desktop entry's Exec key (the
// quoting rules and then the string escaping of the Desktop Entry
// Specification). Returns nothing for text with control characters, which
// no entry can hold.
std::optional<std::string> desktop_exec_arg(std::string_view arg);

// scheme_handler_entry answers a desktop entry that starts `exe` with the
// link as its one argument for links of `scheme`.
std::optional<std::string> scheme_handler_entry(std::string_view app_name, std::string_view exe,
                                                std::string_view scheme);

// with_default_handler answers the text of a mimeapps.list with
// `desktop_id` as the default application of `mime_type`; every other
// line is kept.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id);

}  // namespace quvo
