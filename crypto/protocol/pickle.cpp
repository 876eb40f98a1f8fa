/*
 * Seals an object's state into text and opens it again, and supplies the reader and writer for the
 * plaintext inside. seal_pickle draws a nonce, derives the keys, encrypts and then tags the
 * result; open_pickle derives the same keys from the stored nonce and reverses the steps. The
 * plaintext carries no field names or types, so a PickleReader must ask for the same fields, in
 * the same order and sizes, as the PickleWriter wrote.
 */
#include "protocol/pickle.h"

#include <algorithm>
#include <vector>

#include "cipher/aes256_cbc.h"
#include "ct/bytes.h"
#include "ct/ct.h"
#include "hash/hmac_sha256.h"
#include "kdf/hkdf_sha256.h"
#include "protocol/base64.h"

namespace quvo::crypto {
namespace {

constexpr size_t kNonceBytes = 16;
constexpr size_t kTagBytes = kHmacSha256Bytes;
constexpr std::string_view kInfoPrefix = "QUVO_PICKLE_V1:";

struct PickleKeys {
  SecretArray<kAes256KeyBytes> aes;
  SecretArray<kHmacSha256Bytes> mac;
  SecretArray<kAesCbcIvBytes> iv;
};

// The IV comes out of the same derivation as the keys, so a fresh nonce changes all three and no
// IV needs storing.
PickleKeys derive_keys(std::span<const uint8_t, kPickleKeyBytes> key, std::string_view kind,
                       std::span<const uint8_t> nonce) {
  std::vector<uint8_t> info(kInfoPrefix.begin(), kInfoPrefix.end());
  info.insert(info.end(), kind.begin(), kind.end());
  SecretArray<kAes256KeyBytes + kHmacSha256Bytes + kAesCbcIvBytes> okm;
  // 80 bytes is far below HKDF's limit, so this cannot fail.
  (void)hkdf_sha256(okm.span(), nonce, key, info);
  PickleKeys k;
  std::copy_n(okm.data(), kAes256KeyBytes, k.aes.data());
  std::copy_n(okm.data() + kAes256KeyBytes, kHmacSha256Bytes, k.mac.data());
  std::copy_n(okm.data() + kAes256KeyBytes + kHmacSha256Bytes, kAesCbcIvBytes, k.iv.data());
  return k;
}

}  // namespace

void PickleWriter::u32(uint32_t v) {
  uint8_t b[4];
  store_be32(b, v);
  out_.append(b);
}

bool PickleReader::u8(uint8_t& v) {
  if (pos_ >= in_.size()) return false;
  v = ct::declassify(in_[pos_++]);  // flags and counts describe the layout, not keys
  return true;
}

bool PickleReader::u32(uint32_t& v) {
  // pos_ moves only after a check that the bytes are there, so it never passes in_.size() and this
  // subtraction cannot wrap.
  if (in_.size() - pos_ < 4) return false;
  v = ct::declassify(load_be32(in_.data() + pos_));  // counts and indexes, not keys
  pos_ += 4;
  return true;
}

bool PickleReader::bytes(std::span<uint8_t> v) {
  if (in_.size() - pos_ < v.size()) return false;
  std::copy_n(in_.data() + pos_, v.size(), v.data());
  pos_ += v.size();
  return true;
}

bool PickleReader::public_bytes(std::span<uint8_t> v) {
  if (!bytes(v)) return false;
  ct::declassify(v);  // a public key
  return true;
}

bool PickleReader::boolean(bool& v) {
  uint8_t b;
  // Accepts only the two values PickleWriter::boolean writes. A 2 fails after u8 has already
  // stepped past it, and v stays unchanged.
  if (!u8(b) || b > 1) return false;
  v = b == 1;
  return true;
}

Expected<std::string> seal_pickle(RandomSource& random,
                                  std::span<const uint8_t, kPickleKeyBytes> key,
                                  std::string_view kind, std::span<const uint8_t> plaintext) {
  const size_t ct_len = aes256_cbc_padded_size(plaintext.size());
  // A 20-byte plaintext pads to 32, which gives 1 + 16 + 32 + 32 = 81 bytes before Base64.
  std::vector<uint8_t> out(1 + kNonceBytes + ct_len + kTagBytes);
  out[0] = kPickleVersion;
  const auto nonce = std::span<uint8_t>(out).subspan(1, kNonceBytes);
  // The nonce must be in place before derive_keys, which uses it as salt, and before the tag,
  // which covers it.
  if (random.fill(nonce) != Status::ok) return ProtocolError::random_failed;
  ct::declassify(nonce);  // stored in the clear
  const PickleKeys k = derive_keys(key, kind, nonce);
  const auto body = std::span<uint8_t>(out).subspan(1 + kNonceBytes, ct_len);
  (void)aes256_cbc_encrypt(body, k.aes.span(), k.iv.span(), plaintext);  // sized above
  const size_t tagged = 1 + kNonceBytes + ct_len;
  hmac_sha256(std::span<uint8_t>(out).subspan(tagged).first<kTagBytes>(), k.mac.span(),
              std::span<const uint8_t>(out).first(tagged));
  ct::declassify(out);  // ciphertext and tag are what gets stored
  return base64_encode(out);
}

Expected<SecretBytes> open_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                  std::string_view kind, std::string_view pickle) {
  auto raw = base64_decode(pickle);
  if (!raw) return ProtocolError::bad_base64;
  const std::span<const uint8_t> in = raw->span();
  if (in.empty()) return ProtocolError::bad_pickle;
  if (in[0] != kPickleVersion) return ProtocolError::bad_pickle_version;
  // Even an empty plaintext pads to one block, so the shortest pickle is 1 + 16 + 16 + 32 = 65
  // bytes. The length test must come first, because the subtraction after it would wrap on shorter
  // input.
  if (in.size() < 1 + kNonceBytes + kAesBlockBytes + kTagBytes ||
      (in.size() - 1 - kNonceBytes - kTagBytes) % kAesBlockBytes != 0) {
    return ProtocolError::bad_pickle;
  }
  const size_t tagged = in.size() - kTagBytes;
  const PickleKeys k = derive_keys(key, kind, in.subspan(1, kNonceBytes));
  SecretArray<kTagBytes> expected;
  hmac_sha256(expected.span(), k.mac.span(), in.first(tagged));
  // The verdict is public: a caller learns only that the pickle does not open.
  if (ct::declassify(ct::neq(expected.span(), in.subspan(tagged)))) {
    return ProtocolError::bad_pickle_mac;
  }
  const auto body = in.subspan(1 + kNonceBytes, tagged - 1 - kNonceBytes);
  SecretBytes plain(body.size());
  size_t len = 0;
  if (aes256_cbc_decrypt(plain.span(), &len, k.aes.span(), k.iv.span(), body) != Status::ok) {
    // The tag has already matched here, so a decryption failure is reported as bad content, not as
    // a wrong key.
    return ProtocolError::bad_pickle;
  }
  plain.resize(len);
  return plain;
}

}  // namespace quvo::crypto
