// Base64 as the Olm and Megolm formats use it: the standard alphabet without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/secret.h"

namespace quvo::crypto {

// base64_encode writes `in` as unpadded standard Base64.
std::string base64_encode(std::span<const uint8_t> in);

// base64_decode decodes unpadded standard Base64. Returns nullopt for a character outside the
// alphabet, padding, a length of 4n+1 or non-zero unused bits in the last character.
std::optional<SecretBytes> base64_decode(std::string_view in);

// base64_decoded_size is the byte count that `chars` Base64 characters decode to.
inline constexpr size_t base64_decoded_size(size_t chars) { return chars * 3 / 4; }

}  // namespace quvo::crypto
