/*
 * Validates, trims, shortens and filters UTF-8 text by whole code points. is_valid_utf8 does its
 * own decoding with bounds checks. The other text functions step with next_code_point, which
 * checks nothing and needs text that is already valid.
 */
#include "core/unicode_text.h"

#include <cstdint>

namespace quvo {
namespace {

// Decodes the code point at `i` of valid UTF-8 and advances `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte alone sets the length. For C3 A9 that is 2, and the value is (0x03 << 6) | 0x29
  // = 0xE9. Text cut inside a sequence would be read past its end.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

// Answers the byte offset where the trailing White_Space of valid UTF-8 text begins.
std::size_t end_without_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    // `end` moves only past code points that are not white space, so text made of white space
    // alone answers 0.
    if (!is_white_space(next_code_point(text, i))) end = i;
  }
  return end;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    // C0 and C1 could only start overlong forms, and lead bytes above F4 only values beyond
    // U+10FFFF. `min` is the smallest value that needs `len` bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < len) return false;
    // The shift keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = b0 & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) break;
    // Reached only after a white space code point, so `begin` stops at the first one to keep.
    begin = i;
  }
  return trim_white_space_end(text.substr(begin));
}

std::string trim_white_space_end(std::string_view text) {
  return std::string(text.substr(0, end_without_white_space(text)));
}

std::string keep_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
  return std::string(text.substr(0, i));
}

std::string remove_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    // The test is on decoded values because bytes 0x80 to 0x9F also occur inside other characters,
    // which a bytewise filter would damage.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace quvo
