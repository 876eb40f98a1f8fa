// Published known answers for the hash, cipher and KDF primitives, read from test/vectors.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/aes256_cbc.h"
#include "hash/blake2b.h"
#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "hash/sha512.h"
#include "kdf/argon2.h"
#include "kdf/argon2id.h"
#include "kdf/hkdf_sha256.h"
#include "test/vector_file.h"

namespace quvo::crypto {
namespace {

using test::VectorBlock;
using Bytes = std::vector<uint8_t>;

// EXPECT is used because ASSERT cannot return from a function with a result. After an error the
// caller still loops over the blocks parsed so far, but the test is already marked as failed.
std::vector<VectorBlock> load(const std::string& file) {
  auto f = test::read_vector_file(file);
  EXPECT_EQ(f.error, "");
  return f.blocks;
}

// A missing or malformed entry records a failure and yields empty bytes, so the caller runs on and
// must not rely on the size without checking it.
Bytes need(const VectorBlock& b, const std::string& name) {
  auto v = b.bytes(name);
  EXPECT_TRUE(v.has_value()) << b.where() << ": missing or malformed " << name;
  return v.value_or(Bytes{});
}

uint64_t need_number(const VectorBlock& b, const std::string& name) {
  auto v = b.number(name);
  EXPECT_TRUE(v.has_value()) << b.where() << ": missing or malformed " << name;
  return v.value_or(0);
}

// Feeds `msg` `repeat` times in pieces of uneven size, so buffering across blocks is exercised.
template <typename Hash, size_t N>
Bytes hash_repeated(const Bytes& msg, uint64_t repeat) {
  Hash h;
  for (uint64_t i = 0; i < repeat; ++i) {
    // A three-byte message goes in as one byte and then two; below three bytes the first piece is
    // empty. With a repeat of 0 nothing is fed, and the result is the digest of the empty message.
    const size_t cut = msg.size() / 3;
    h.update(std::span(msg).first(cut));
    h.update(std::span(msg).subspan(cut));
  }
  Bytes out(N);
  h.finish(std::span<uint8_t, N>(out));
  return out;
}

TEST(KnownAnswerTest, Sha256) {
  for (const auto& b : load("sha256.txt")) {
    SCOPED_TRACE(b.where());
    const Bytes msg = need(b, "msg");
    const uint64_t repeat = need_number(b, "repeat");
    EXPECT_EQ((hash_repeated<Sha256, kSha256DigestBytes>(msg, repeat)), need(b, "digest"));
    // The one-shot function takes the message once, so it can be compared with the digest for a
    // repeat of 1 alone.
    if (repeat == 1) {
      Bytes out(kSha256DigestBytes);
      sha256(std::span<uint8_t, kSha256DigestBytes>(out), msg);
      EXPECT_EQ(out, need(b, "digest"));
    }
  }
}

TEST(KnownAnswerTest, Sha512) {
  for (const auto& b : load("sha512.txt")) {
    SCOPED_TRACE(b.where());
    const Bytes msg = need(b, "msg");
    const uint64_t repeat = need_number(b, "repeat");
    EXPECT_EQ((hash_repeated<Sha512, kSha512DigestBytes>(msg, repeat)), need(b, "digest"));
    if (repeat == 1) {
      Bytes out(kSha512DigestBytes);
      sha512(std::span<uint8_t, kSha512DigestBytes>(out), msg);
      EXPECT_EQ(out, need(b, "digest"));
    }
  }
}

TEST(KnownAnswerTest, HmacSha256) {
  for (const auto& b : load("hmac_sha256.txt")) {
    SCOPED_TRACE(b.where());
    const Bytes key = need(b, "key"), data = need(b, "data"), tag = need(b, "tag");
    Bytes out(kHmacSha256Bytes);
    hmac_sha256(std::span<uint8_t, kHmacSha256Bytes>(out), key, data);
    // The expected tag may be a truncated one, so just its length is compared. It must not be
    // longer than the full HMAC output.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(tag.size())), tag);
  }
}

TEST(KnownAnswerTest, HkdfSha256) {
  for (const auto& b : load("hkdf_sha256.txt")) {
    SCOPED_TRACE(b.where());
    const Bytes ikm = need(b, "ikm"), salt = need(b, "salt"), info = need(b, "info");
    const Bytes okm = need(b, "okm");
    Bytes prk(kHkdfSha256PrkBytes);
    // Extract and expand are checked separately first, so a wrong prk shows up on its own. The
    // one-shot call must then reach the same okm, whose size sets the requested length.
    hkdf_sha256_extract(std::span<uint8_t, kHkdfSha256PrkBytes>(prk), salt, ikm);
    EXPECT_EQ(prk, need(b, "prk"));
    Bytes out(okm.size());
    ASSERT_EQ(hkdf_sha256_expand(out, prk, info), Status::ok);
    EXPECT_EQ(out, okm);
    Bytes one_shot(okm.size());
    ASSERT_EQ(hkdf_sha256(one_shot, salt, ikm, info), Status::ok);
    EXPECT_EQ(one_shot, okm);
  }
}

TEST(KnownAnswerTest, Aes256Cbc) {
  for (const auto& b : load("aes256_cbc.txt")) {
    SCOPED_TRACE(b.where());
    const Bytes key = need(b, "key"), iv = need(b, "iv");
    const Bytes plain = need(b, "plaintext"), cipher = need(b, "ciphertext");
    // A fixed-size span over a vector of another size is undefined behaviour, so the sizes are
    // asserted before k and v are built.
    ASSERT_EQ(key.size(), kAes256KeyBytes);
    ASSERT_EQ(iv.size(), kAesCbcIvBytes);
    const std::span<const uint8_t, kAes256KeyBytes> k(key);
    const std::span<const uint8_t, kAesCbcIvBytes> v(iv);
    // The _blocks functions add no padding, so plaintext and ciphertext have the same size and one
    // buffer serves both directions.
    Bytes out(plain.size());
    ASSERT_EQ(aes256_cbc_encrypt_blocks(out, k, v, plain), Status::ok);
    EXPECT_EQ(out, cipher);
    ASSERT_EQ(aes256_cbc_decrypt_blocks(out, k, v, cipher), Status::ok);
    EXPECT_EQ(out, plain);

    // With padding the same blocks come first, then one block of sixteen 0x10 bytes.
    Bytes padded(aes256_cbc_padded_size(plain.size()));
    ASSERT_EQ(aes256_cbc_encrypt(padded, k, v, plain), Status::ok);
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(cipher.size())),
              cipher);
    // The plaintext length is known only once the padding is removed, so the buffer is as large as
    // the ciphertext and is cut to back_len afterwards. For a 64-byte plaintext that is 80 bytes
    // cut to 64.
    Bytes back(padded.size());
    size_t back_len = 0;
    ASSERT_EQ(aes256_cbc_decrypt(back, &back_len, k, v, padded), Status::ok);
    back.resize(back_len);
    EXPECT_EQ(back, plain);
  }
}

// The deterministic input generator of RFC 7693 Appendix E.
Bytes selftest_seq(size_t len, uint32_t seed) {
  Bytes out(len);
  // The arithmetic wraps modulo 2^32, and each output byte is the top byte of the new sum. With
  // seed 3, a starts as 0x9c07e307, the first sum is 0x9c07e308 and the first byte is 0x9c.
  uint32_t a = 0xDEAD4BADu * seed, b = 1;
  for (size_t i = 0; i < len; ++i) {
    const uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = static_cast<uint8_t>(t >> 24);
  }
  return out;
}

TEST(KnownAnswerTest, Blake2b) {
  for (const auto& b : load("blake2b.txt")) {
    SCOPED_TRACE(b.where());
    if (b.has("selftest")) {
      // One digest covers the whole grid: four output lengths times six input lengths, unkeyed and
      // keyed, make 48 digests hashed into grand. Their order is part of the expected value, and a
      // mismatch does not tell which combination went wrong.
      Blake2b grand;
      ASSERT_EQ(grand.init(32), Status::ok);
      for (size_t out_len : {20, 32, 48, 64}) {
        for (size_t in_len : {0, 3, 128, 129, 255, 1024}) {
          const Bytes in = selftest_seq(in_len, static_cast<uint32_t>(in_len));
          Bytes md(out_len);
          ASSERT_EQ(blake2b(md, in), Status::ok);
          grand.update(md);
          // The keyed run takes a key as long as the output, generated with that length as its
          // seed.
          ASSERT_EQ(blake2b(md, in, selftest_seq(out_len, static_cast<uint32_t>(out_len))),
                    Status::ok);
          grand.update(md);
        }
      }
      Bytes out(32);
      grand.finish(out);
      EXPECT_EQ(out, need(b, "selftest"));
    } else {
      const Bytes digest = need(b, "digest");
      Bytes out(digest.size());
      ASSERT_EQ(blake2b(out, need(b, "data"), need(b, "key")), Status::ok);
      EXPECT_EQ(out, digest);
    }
  }
}

TEST(KnownAnswerTest, Argon2id) {
  for (const auto& b : load("argon2id.txt")) {
    SCOPED_TRACE(b.where());
    const Bytes password = need(b, "password"), salt = need(b, "salt"), tag = need(b, "tag");
    const auto m = static_cast<uint32_t>(need_number(b, "m"));
    const auto t = static_cast<uint32_t>(need_number(b, "t"));
    const auto p = static_cast<uint32_t>(need_number(b, "p"));
    // These two entries are optional, so they are read without need and default to empty when
    // absent.
    const Bytes secret = b.bytes("secret").value_or(Bytes{});
    const Bytes associated = b.bytes("associated").value_or(Bytes{});
    // argon2id_derive works in memory the caller provides, sized here from the memory cost and the
    // lane count.
    std::vector<Argon2Block> work(argon2_work_blocks(m, p));
    Bytes out(tag.size());
    ASSERT_EQ(argon2id_derive(out, password, salt, m, t, p, work, secret, associated),
              Argon2Status::ok);
    EXPECT_EQ(out, tag);
    // argon2id has no parameters for a secret or associated data and is called only with tag
    // lengths within its bounds, so other vectors check argon2id_derive alone.
    if (secret.empty() && associated.empty() && tag.size() >= kArgon2idMinOutputBytes &&
        tag.size() <= kArgon2idMaxOutputBytes) {
      Bytes again(tag.size());
      ASSERT_EQ(argon2id(again, password, salt, m, t, p), Argon2Status::ok);
      EXPECT_EQ(again, tag);
    }
  }
}

}  // namespace
}  // namespace quvo::crypto
