/*
 * Reads minisign public keys and checks signature files, answering bad input with an error text.
 * Files are taken apart line by line, and each decoded Base64 line must have its exact length
 * before bytes are read at fixed offsets. minisign_verify then makes two Ed25519 checks, one for
 * the data and one for the trusted comment, and answers the comment only when both pass.
 */
#include "core/minisign.h"

#include <cstring>
#include <vector>

#include "curve/ed25519.h"
#include "hash/blake2b.h"

namespace quvo {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// next_line cuts at the newline, so a file with CRLF line ends leaves a '\r' here that would make
// the Base64 invalid. Leading blanks stay.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// next_line takes one line off `text`.
std::string_view next_line(std::string_view& text) {
  // Without a newline the rest of the text is the line and text becomes empty. Further calls
  // answer empty lines, so a file cut short fails a later check instead of being read past its
  // end.
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return trim_line(line);
}

}  // namespace

std::optional<std::string> decode_base64_padded(std::string_view text) {
  size_t pad = 0;
  // Two "=" at most are taken off; a third stays in the text and is refused by the loop as an
  // invalid character.
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  // Padding may be missing, but if present it must fill the last group of four: "QQ==" passes with
  // 2 + 2, "QQ=" fails with 2 + 1.
  if (pad > 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  // A single character after the full groups holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits are not cleared; they shift out at the top, and the mask below cuts out one byte.
    // "QQ==" gives 12 bits: the byte 0x41 and four zero bits left over. "QR==" leaves 0001 and is
    // refused after the loop.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero (one encoding per value).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::variant<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  std::string_view line = next_line(text);
  if (line.substr(0, kUntrusted.size()) == kUntrusted) line = next_line(text);
  const auto raw = decode_base64_padded(line);
  if (!raw) return std::string("the public key is not valid Base64");
  // The 42 bytes are 2 for the algorithm, 8 for the id and 32 for the key, which gives the offsets
  // 2 and 10 below. The size test keeps both copies in range.
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::string("the public key is not a minisign Ed25519 key");
  }
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::variant<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64) {
  const auto text = decode_base64_padded(base64);
  if (!text) return std::string("the public key is not valid Base64");
  // There are two layers of Base64: the one just removed wraps the whole file text, the other is
  // the key line inside it. The key copies its bytes, so it may outlive text.
  return parse_minisign_key(*text);
}

std::variant<std::string, std::string> minisign_verify(const MinisignKey& key,
                                                       std::string_view signature_file,
                                                       std::span<const std::uint8_t> data) {
  using Answer = std::variant<std::string, std::string>;
  // Both alternatives are std::string, so the index has to tell them apart: 0 is the trusted
  // comment, 1 an error. Callers must go by index too.
  auto fail = [](std::string text) { return Answer(std::in_place_index<1>, std::move(text)); };
  std::string_view rest = signature_file;
  const auto untrusted = next_line(rest);
  if (untrusted.substr(0, kUntrusted.size()) != kUntrusted) {
    return fail("the signature is malformed: no untrusted comment");
  }
  const auto sig = decode_base64_padded(next_line(rest));
  if (!sig) return fail("the signature is not valid Base64");
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (sig->size() != 74) return fail("the signature is malformed: wrong length");
  const std::string_view trusted_line = next_line(rest);
  if (trusted_line.substr(0, kTrusted.size()) != kTrusted) {
    return fail("the signature is malformed: no trusted comment");
  }
  const std::string trusted(trusted_line.substr(kTrusted.size()));
  const auto global = decode_base64_padded(next_line(rest));
  if (!global) return fail("the signature's global signature is not valid Base64");
  if (global->size() != 64) return fail("the signature is malformed: wrong global length");

  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail("the signature uses an unknown algorithm");
  // The id only tells which key was meant, for a clearer error; the proof is the signature check
  // below.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) {
    return fail("the signature was made with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);
  std::span<const std::uint8_t, 64> signature(sig_bytes, 64);

  // Declared outside the if because message may point into it until the check is done.
  std::array<std::uint8_t, 64> digest{};
  std::span<const std::uint8_t> message = data;
  if (alg == "ED") {
    if (crypto::blake2b(digest, data) != crypto::Status::ok) return fail("hashing failed");
    message = digest;
  }
  if (!crypto::ed25519_verify_vartime(key.key, message, signature)) {
    return fail("the signature does not match the package");
  }
  // The second signature covers the 64 signature bytes followed by the comment without its prefix.
  // This binds the comment to this signature, so one taken from another file does not pass.
  std::vector<std::uint8_t> global_message(sig_bytes, sig_bytes + 64);
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  std::span<const std::uint8_t, 64> global_sig(
      reinterpret_cast<const std::uint8_t*>(global->data()), 64);
  if (!crypto::ed25519_verify_vartime(key.key, global_message, global_sig)) {
    return fail("the signature's trusted comment does not match");
  }
  return Answer(std::in_place_index<0>, trusted);
}

}  // namespace quvo
