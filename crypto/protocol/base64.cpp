#include "protocol/base64.h"

#include "ct/ct.h"

namespace quvo::crypto {
namespace {

// Session keys and other secrets pass through here, so characters are mapped with masks rather
// than table lookups or branches.

// lt returns all ones when a < b (both below 2^31), else zero.
uint32_t lt(uint32_t a, uint32_t b) { return ct::value_barrier(0u - ((a - b) >> 31)); }

char encode_char(uint32_t x) {
  const uint32_t upper = lt(x, 26), lower = ~upper & lt(x, 52), digit = lt(51, x) & lt(x, 62);
  const uint32_t c = (upper & (x + 'A')) | (lower & (x - 26 + 'a')) | (digit & (x - 52 + '0')) |
                     (ct::eq(x, 62) & '+') | (ct::eq(x, 63) & '/');
  return static_cast<char>(c);
}

// decode_char returns the value of `c`, or 0xffffffff when it is outside the alphabet.
uint32_t decode_char(uint8_t c) {
  const uint32_t x = c;
  const uint32_t upper = lt(x - 'A', 26) & lt('A' - 1, x);
  const uint32_t lower = lt(x - 'a', 26) & lt('a' - 1, x);
  const uint32_t digit = lt(x - '0', 10) & lt('0' - 1, x);
  const uint32_t plus = ct::eq(x, '+'), slash = ct::eq(x, '/');
  const uint32_t valid = upper | lower | digit | plus | slash;
  const uint32_t v = (upper & (x - 'A')) | (lower & (x - 'a' + 26)) | (digit & (x - '0' + 52)) |
                     (plus & 62u) | (slash & 63u);
  return (valid & v) | ~valid;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(encode_char((v >> 18) & 63));
    out.push_back(encode_char((v >> 12) & 63));
    out.push_back(encode_char((v >> 6) & 63));
    out.push_back(encode_char(v & 63));
  }
  const size_t rest = in.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(encode_char((v >> 18) & 63));
    out.push_back(encode_char((v >> 12) & 63));
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(encode_char((v >> 18) & 63));
    out.push_back(encode_char((v >> 12) & 63));
    out.push_back(encode_char((v >> 6) & 63));
  }
  return out;
}

std::optional<SecretBytes> base64_decode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;  // the length is public
  SecretBytes out(base64_decoded_size(in.size()));
  size_t o = 0;
  uint32_t acc = 0, bad = 0;
  unsigned bits = 0;
  for (char c : in) {
    const uint32_t v = decode_char(static_cast<uint8_t>(c));
    bad |= v >> 6;  // 0xffffffff marks a character outside the alphabet
    acc = (acc << 6) | (v & 63);
    bits += 6;
    if (bits >= 8) {  // depends only on the position
      bits -= 8;
      out.data()[o++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  bad |= acc;  // unused low bits must be zero
  // The verdict is public: the text is refused, nothing about its content is told.
  if (ct::declassify(bad) != 0) return std::nullopt;
  return out;
}

}  // namespace quvo::crypto
