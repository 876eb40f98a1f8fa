// AES-256-CBC against OpenSSL on random inputs, and the padding check's refusals.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cipher/aes256_cbc.h"
#include "test/random_bytes.h"

namespace quvo::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::span<const uint8_t, kAes256KeyBytes>;
using Iv = std::span<const uint8_t, kAesCbcIvBytes>;

// Serves as the reference result. It returns an empty vector on failure, but a padded decryption
// of an empty message is empty too, so callers cannot tell the two apart by the result alone.
Bytes openssl_cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padded encryption can grow the data by up to one block.
  Bytes out(in.size() + kAesBlockBytes);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                              encrypt ? 1 : 0) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  // With padding on, decryption holds back the last block until this call, which fails if its
  // padding is wrong.
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Each round checks padded encryption and its round trip, then feeds random ciphertext to the
// unpadded and the padded decryption under the same key and IV.
TEST(Aes256CbcTest, MatchesOpenSsl) {
  test::TestRng rng(38);
  for (int i = 0; i < 3000; ++i) {
    const Bytes key = rng.bytes(kAes256KeyBytes), iv = rng.bytes(kAesCbcIvBytes);
    // The first 1000 cases run through lengths 0 to 99 ten times, covering the empty message and
    // each remainder modulo 16; the rest use random lengths.
    const Bytes plain = rng.bytes(i < 1000 ? static_cast<size_t>(i % 100) : rng.uniform(0, 2000));
    SCOPED_TRACE(testing::Message() << "case " << i << ", length " << plain.size());
    const Bytes want = openssl_cbc(true, key, iv, plain, true);
    Bytes got(aes256_cbc_padded_size(plain.size()));
    ASSERT_EQ(aes256_cbc_encrypt(got, Key(key), Iv(iv), plain), Status::ok);
    ASSERT_EQ(got, want);

    // Decryption needs room for the whole ciphertext, padding included, so the buffer is trimmed
    // to `back_len` only afterwards.
    Bytes back(got.size());
    size_t back_len = 0;
    ASSERT_EQ(aes256_cbc_decrypt(back, &back_len, Key(key), Iv(iv), got), Status::ok);
    back.resize(back_len);
    ASSERT_EQ(back, plain);

    // Random ciphertexts, which mostly fail the padding check, decrypt like OpenSSL's raw CBC.
    const Bytes junk = rng.bytes(kAesBlockBytes * rng.uniform(1, 9));
    // With padding off OpenSSL returns the last block as it is, which also gives the bytes from
    // which the padding verdict is worked out below.
    const Bytes raw = openssl_cbc(false, key, iv, junk, false);
    Bytes ours(junk.size());
    ASSERT_EQ(aes256_cbc_decrypt_blocks(ours, Key(key), Iv(iv), junk), Status::ok);
    ASSERT_EQ(ours, raw);
    // In place, too.
    Bytes in_place = junk;
    ASSERT_EQ(aes256_cbc_decrypt_blocks(in_place, Key(key), Iv(iv), in_place), Status::ok);
    ASSERT_EQ(in_place, raw);
    // The padded decryption accepts exactly what OpenSSL accepts.
    const Bytes want_padded = openssl_cbc(false, key, iv, junk, true);
    const uint8_t last = raw.back();
    // The expected verdict is computed from the raw plaintext, since an empty `want_padded` could
    // mean either a refusal or a valid block of sixteen 16s.
    bool valid = last >= 1 && last <= 16;
    // Testing `valid` first limits `last` to 16, so the index never leaves the final block.
    for (size_t k = 0; valid && k < last; ++k) valid = raw[raw.size() - 1 - k] == last;
    Bytes padded_out(junk.size());
    size_t padded_len = 0;
    const Status s = aes256_cbc_decrypt(padded_out, &padded_len, Key(key), Iv(iv), junk);
    ASSERT_EQ(s, valid ? Status::ok : Status::bad_ciphertext);
    if (valid) {
      padded_out.resize(padded_len);
      ASSERT_EQ(padded_out, want_padded);
    }
  }
}

// Builds a ciphertext whose last plaintext block is `last_block`, so the padding can be chosen.
Bytes encrypt_raw_last_block(const Bytes& key, const Bytes& iv, const Bytes& last_block) {
  // The filler block in front makes the chosen block chain from ciphertext instead of the IV, and
  // makes the total 32 bytes, so a valid pad p leaves 32 - p bytes.
  Bytes plain(2 * kAesBlockBytes, 0x41);
  for (size_t i = 0; i < kAesBlockBytes; ++i) plain[kAesBlockBytes + i] = last_block[i];
  Bytes out(plain.size());
  // The unpadded call adds nothing of its own, so malformed padding reaches the ciphertext
  // unchanged.
  EXPECT_EQ(aes256_cbc_encrypt_blocks(out, Key(key), Iv(iv), plain), Status::ok);
  return out;
}

TEST(Aes256CbcTest, PaddingCheck) {
  const Bytes key(kAes256KeyBytes, 0x11), iv(kAesCbcIvBytes, 0x22);
  // Fills a block with `fill`, then overrides single bytes given as index and value.
  auto block = [](std::initializer_list<std::pair<size_t, uint8_t>> set, uint8_t fill) {
    Bytes b(kAesBlockBytes, fill);
    for (auto [i, v] : set) b[i] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes last_block;
    bool ok;
    size_t plain_len;
  };
  // In the last case six bytes equal 5 but only the final five are padding; byte 10 is data, so
  // the length is 32 - 5 = 27.
  const Case cases[] = {
      {"pad 1", block({{15, 1}}, 0x33), true, 31},
      {"pad 16", block({}, 16), true, 16},
      {"pad 0", block({{15, 0}}, 0x33), false, 0},
      {"pad 17", block({}, 17), false, 0},
      {"pad 255", block({}, 0xff), false, 0},
      {"pad 2 with one wrong byte", block({{15, 2}, {14, 3}}, 0x33), false, 0},
      {"pad 16 with first byte wrong", block({{0, 15}}, 16), false, 0},
      {"pad 5 preceded by a 5", block({{10, 5}, {11, 5}, {12, 5}, {13, 5}, {14, 5}, {15, 5}}, 0),
       true, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ct = encrypt_raw_last_block(key, iv, c.last_block);
    // Nonzero starting values for `out` and `len` show that the call itself cleared them.
    Bytes out(ct.size(), 0xee);
    size_t len = 99;
    const Status s = aes256_cbc_decrypt(out, &len, Key(key), Iv(iv), ct);
    EXPECT_EQ(s, c.ok ? Status::ok : Status::bad_ciphertext);
    EXPECT_EQ(len, c.plain_len);
    if (!c.ok) {
      EXPECT_EQ(out, Bytes(ct.size(), 0)) << "output must be wiped on failure";
    }
  }
}

TEST(Aes256CbcTest, RefusesBadLengths) {
  const Bytes key(kAes256KeyBytes, 1), iv(kAesCbcIvBytes, 2);
  // Ciphertexts that are empty or not whole blocks.
  for (size_t n : {0, 1, 15, 17, 31}) {
    SCOPED_TRACE(n);
    const Bytes in(n, 5);
    // Longer than each input, so the comparison with 64 zeros shows that the whole buffer is
    // wiped, not just the first `n` bytes.
    Bytes out(64, 0xee);
    size_t len = 7;
    EXPECT_EQ(aes256_cbc_decrypt(out, &len, Key(key), Iv(iv), in), Status::bad_ciphertext);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out, Bytes(64, 0));
    // Zero blocks are valid for the unpadded functions, so the empty case is left out here.
    if (n != 0) {
      Bytes same(n);
      EXPECT_EQ(aes256_cbc_decrypt_blocks(same, Key(key), Iv(iv), in), Status::bad_length);
      EXPECT_EQ(aes256_cbc_encrypt_blocks(same, Key(key), Iv(iv), in), Status::bad_length);
    }
  }
  // Output buffers of the wrong size.
  const Bytes plain(20, 9);
  // 20 bytes pad to exactly 32, so encryption must refuse 16 and also 48.
  Bytes small(16, 0xee), large(48, 0xee), right(32);
  EXPECT_EQ(aes256_cbc_encrypt(small, Key(key), Iv(iv), plain), Status::bad_length);
  EXPECT_EQ(small, Bytes(16, 0));
  EXPECT_EQ(aes256_cbc_encrypt(large, Key(key), Iv(iv), plain), Status::bad_length);
  ASSERT_EQ(aes256_cbc_encrypt(right, Key(key), Iv(iv), plain), Status::ok);
  // The 20-byte plaintext would fit in 31 bytes, but decryption writes all 32 before the padding
  // is removed, so it is refused.
  Bytes too_short(31, 0xee);
  size_t len = 5;
  EXPECT_EQ(aes256_cbc_decrypt(too_short, &len, Key(key), Iv(iv), right), Status::bad_length);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(too_short, Bytes(31, 0));
}

}  // namespace
}  // namespace quvo::crypto
