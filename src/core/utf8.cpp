/*
 * Repairs ill-formed UTF-8 and trims Unicode white space. The repair is a byte-wise state machine
 * that copies whole sequences only once they are complete; the trimming returns a view into its
 * argument, so that text must outlive the result.
 */
#include "core/utf8.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quvo {

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t start = 0;
  int needed = 0;
  int seen = 0;
  // Range allowed for the next continuation byte. E0 and F0 raise the lower bound to bar overlong
  // forms; ED and F4 drop the upper one to bar surrogates and values above U+10FFFF.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      start = i;
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (b < lower || b > upper) {
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      // The offending byte may itself begin a character, so it is read again with the state reset.
      --i;  // the byte starts over
      continue;
    }
    // The narrowed range applies to the second byte only.
    lower = 0x80;
    upper = 0xBF;
    if (++seen == needed) {
      out.append(bytes.substr(start, i - start + 1));
      needed = seen = 0;
    }
  }
  if (needed != 0) out += kReplacement;
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = -1;
  int32_t end = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An ill-formed sequence gives a negative c and counts as text, so it is kept.
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (begin < 0) begin = at;
    end = i;
  }
  if (begin < 0) return text.substr(0, 0);
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace quvo
