/*
 * Derives up to 8160 bytes from input key material in two HMAC-SHA-256 stages. Extract condenses
 * salt and input into a 32-byte key, and expand stretches that key into chained blocks bound to
 * info. The one-call form runs both and wipes the key in between them from its stack.
 */
#include "kdf/hkdf_sha256.h"

#include <algorithm>
#include <array>

#include "ct/ct.h"

namespace quvo::crypto {

void hkdf_sha256_extract(std::span<uint8_t, kHkdfSha256PrkBytes> prk, std::span<const uint8_t> salt,
                         std::span<const uint8_t> ikm) {
  // A zero-length HMAC key pads to the same block as HashLen zero bytes.
  hmac_sha256(prk, salt, ikm);
}

Status hkdf_sha256_expand(std::span<uint8_t> out, std::span<const uint8_t> prk,
                          std::span<const uint8_t> info) {
  if (out.size() > kHkdfSha256MaxOutputBytes || prk.size() < kHkdfSha256PrkBytes) {
    ct::wipe(out);
    return Status::bad_length;
  }
  std::array<uint8_t, kHmacSha256Bytes> t{};
  // Zero in the first round, since block 1 has no block before it.
  size_t t_len = 0;
  uint8_t counter = 1;
  const HmacSha256 keyed(prk);
  // For 80 bytes the rounds copy 32, 32 and 16 bytes; the length limit stops the one-byte counter
  // at 255, before a block could use a wrapped value.
  for (size_t done = 0; done < out.size(); ++counter) {
    HmacSha256 h = keyed;
    h.update(std::span(t).first(t_len));
    h.update(info);
    h.update(std::span<const uint8_t>(&counter, 1));
    h.finish(t);
    t_len = t.size();
    const size_t take = std::min(t.size(), out.size() - done);
    std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  ct::wipe(t);
  return Status::ok;
}

Status hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt,
                   std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  if (out.size() > kHkdfSha256MaxOutputBytes) {
    ct::wipe(out);
    return Status::bad_length;
  }
  std::array<uint8_t, kHkdfSha256PrkBytes> prk;
  hkdf_sha256_extract(prk, salt, ikm);
  const Status s = hkdf_sha256_expand(out, prk, info);
  ct::wipe(prk);
  return s;
}

}  // namespace quvo::crypto
