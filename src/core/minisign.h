#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quvo {

// MinisignKey is a minisign public key: its 8-byte id and the Ed25519 key.
struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// parse_minisign_key reads a public-key file's text ("untrusted comment" line, then the key
// line) or only its key line. Answers the key or an error text.
std::variant<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// parse_minisign_key_base64 reads the standard Base64 form of a public-key file.
std::variant<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64);

// minisign_verify checks a signature file's text against `data`: the algorithm ("Ed" over the
// data, "ED" over its BLAKE2b-512 hash), the key id, the signature and the global signature
// over the trusted comment. Answers the trusted comment, or an error text.
std::variant<std::string, std::string> minisign_verify(const MinisignKey& key,
                                                       std::string_view signature_file,
                                                       std::span<const std::uint8_t> data);

// decode_base64_padded reads standard Base64 with its "=" padding (or none). Answers nothing
// for any other character, a misplaced "=" or a length no encoding has.
std::optional<std::string> decode_base64_padded(std::string_view text);

}  // namespace quvo
