#pragma once

#include <string>
#include <string_view>

namespace quvo {

// to_valid_utf8 decodes `bytes` as the Encoding Standard's UTF-8 decoder
// does and answers the re-encoded text: each ill-formed sequence becomes
// U+FFFD, everything else is kept byte for byte.
std::string to_valid_utf8(std::string_view bytes);

// trim_white_space removes Unicode White_Space code points at both ends of
// valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace quvo
