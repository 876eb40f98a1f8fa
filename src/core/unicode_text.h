#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quvo {

// is_valid_utf8 answers whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// is_white_space answers whether `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// trim_white_space removes Unicode White_Space at both ends of valid UTF-8 text.
std::string trim_white_space(std::string_view text);

// trim_white_space_end removes Unicode White_Space at the end of valid UTF-8 text.
std::string trim_white_space_end(std::string_view text);

// keep_code_points answers the first `count` code points of valid UTF-8 text.
std::string keep_code_points(std::string_view text, std::size_t count);

// remove_control_characters drops U+0000..U+001F and U+007F..U+009F from valid UTF-8 text.
std::string remove_control_characters(std::string_view text);

}  // namespace quvo
