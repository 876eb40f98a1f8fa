// Pickles: an object's state as one text, sealed under a 32-byte pickle key.
//
// Sealed form, Base64 (unpadded) of: version (1) ‖ nonce (16) ‖ AES-256-CBC ciphertext ‖
// HMAC-SHA-256 tag (32) over everything before it. The AES key, HMAC key and IV come from
// HKDF-SHA-256 with the nonce as salt, the pickle key as input and the object kind in the info,
// so a pickle of one kind never opens as another. The tag is checked before anything is
// decrypted; a wrong key or any damage fails as bad_pickle_mac.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/error.h"
#include "protocol/secret.h"
#include "random/random_source.h"

namespace quvo::crypto {

inline constexpr size_t kPickleKeyBytes = 32;
inline constexpr uint8_t kPickleVersion = 1;

// PickleWriter builds the plaintext of a pickle.
class PickleWriter {
 public:
  void u8(uint8_t v) { out_.append(std::span<const uint8_t>(&v, 1)); }
  void u32(uint32_t v);
  void bytes(std::span<const uint8_t> v) { out_.append(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  SecretBytes& result() { return out_; }

 private:
  SecretBytes out_;
};

// PickleReader reads a pickle's plaintext; every read reports whether the data was there.
class PickleReader {
 public:
  explicit PickleReader(std::span<const uint8_t> in) : in_(in) {}
  [[nodiscard]] bool u8(uint8_t& v);
  [[nodiscard]] bool u32(uint32_t& v);
  [[nodiscard]] bool bytes(std::span<uint8_t> v);
  // public_bytes reads a public key, which needs no constant-time care afterwards.
  [[nodiscard]] bool public_bytes(std::span<uint8_t> v);
  [[nodiscard]] bool boolean(bool& v);
  bool done() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// seal_pickle encrypts `plaintext` under `key` for objects of `kind`. Fails only with
// random_failed.
Expected<std::string> seal_pickle(RandomSource& random,
                                  std::span<const uint8_t, kPickleKeyBytes> key,
                                  std::string_view kind, std::span<const uint8_t> plaintext);

// open_pickle checks and decrypts a sealed pickle. Fails with bad_base64 or bad_pickle for a
// malformed text, bad_pickle_version for another version, bad_pickle_mac for a wrong key or a
// damaged pickle; nothing is decrypted unless the tag matches.
Expected<SecretBytes> open_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                  std::string_view kind, std::string_view pickle);

}  // namespace quvo::crypto
