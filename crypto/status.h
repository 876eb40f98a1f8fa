// Status is what every fallible primitive of the crypto module returns. It has few values on
// purpose, so that an error tells an attacker as little as possible.
#pragma once

namespace quvo::crypto {

// clang-format 14 misreads the attribute on the enum.
// clang-format off
enum class [[nodiscard]] Status {
  ok,
  bad_length,      // a length outside what the operation accepts (public input)
  bad_ciphertext,  // decryption failed: wrong length, padding or key
  bad_point,       // a curve point that is malformed or gives a low-order result
  random_failed,   // the random source could not deliver
};
// clang-format on

}  // namespace quvo::crypto
