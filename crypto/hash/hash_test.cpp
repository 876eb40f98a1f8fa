// SHA-256, SHA-512, HMAC-SHA-256 and BLAKE2b against libsodium on random inputs, fed whole and
// in random pieces.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "hash/blake2b.h"
#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "hash/sha512.h"
#include "test/random_bytes.h"

namespace quvo::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kCases = 2000;

// libsodium declares some pointers non-null even for empty inputs.
const uint8_t* ptr(const Bytes& b) {
  // An empty vector's data() may be null. This byte only lends its address: it goes with a length
  // of 0, so its value is not hashed.
  static const uint8_t kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

class HashDiffTest : public testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so any value from 0 up is a success.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  // Splits `msg` into random pieces and hands each to `feed`.
  template <typename Feed>
  void in_pieces(const Bytes& msg, Feed feed) {
    size_t done = 0;
    while (done < msg.size()) {
      // The bound keeps the piece inside the message. If the draw is 0, the feed gets an empty
      // piece, `done` stays put and the loop draws again. An empty message feeds nothing at all.
      const size_t n = rng_.uniform(0, std::min<size_t>(msg.size() - done, 300));
      feed(std::span(msg).subspan(done, n));
      done += n;
    }
  }

  // Message lengths around the block sizes matter most; mix them with longer ones.
  size_t message_length(int i) {
    // The first 600 cases run through lengths 0 to 299 twice (case 428 gives 128), so each length
    // next to a 64- or 128-byte block boundary in that range is certain to occur rather than left
    // to chance.
    return i < 600 ? static_cast<size_t>(i % 300) : rng_.uniform(0, 5000);
  }

  // googletest builds a new fixture for each test, so every TEST_F starts again from this fixed
  // seed, whichever tests ran before it.
  test::TestRng rng_{20261218};
};

TEST_F(HashDiffTest, Sha256MatchesLibsodium) {
  for (int i = 0; i < kCases; ++i) {
    const Bytes msg = rng_.bytes(message_length(i));
    SCOPED_TRACE(testing::Message() << "case " << i << ", length " << msg.size());
    Bytes want(crypto_hash_sha256_BYTES), got(kSha256DigestBytes), pieces(kSha256DigestBytes);
    crypto_hash_sha256(want.data(), ptr(msg), msg.size());
    // Building a fixed-extent span from a vector doesn't check the size at run time, so `got` must
    // already have exactly the digest length.
    sha256(std::span<uint8_t, kSha256DigestBytes>(got), msg);
    Sha256 h;
    in_pieces(msg, [&](std::span<const uint8_t> p) { h.update(p); });
    h.finish(std::span<uint8_t, kSha256DigestBytes>(pieces));
    ASSERT_EQ(got, want);
    ASSERT_EQ(pieces, want);
  }
}

TEST_F(HashDiffTest, Sha512MatchesLibsodium) {
  for (int i = 0; i < kCases; ++i) {
    // SHA-512 padding needs 17 bytes in a 128-byte block: a message of 111 bytes still fits one
    // block, while 112 bytes spill into a second. The sweep of short lengths covers both.
    const Bytes msg = rng_.bytes(message_length(i));
    SCOPED_TRACE(testing::Message() << "case " << i << ", length " << msg.size());
    Bytes want(crypto_hash_sha512_BYTES), got(kSha512DigestBytes), pieces(kSha512DigestBytes);
    crypto_hash_sha512(want.data(), ptr(msg), msg.size());
    sha512(std::span<uint8_t, kSha512DigestBytes>(got), msg);
    Sha512 h;
    in_pieces(msg, [&](std::span<const uint8_t> p) { h.update(p); });
    h.finish(std::span<uint8_t, kSha512DigestBytes>(pieces));
    ASSERT_EQ(got, want);
    ASSERT_EQ(pieces, want);
  }
}

TEST_F(HashDiffTest, HmacSha256MatchesLibsodium) {
  for (int i = 0; i < kCases; ++i) {
    // Keys over 64 bytes are hashed first and shorter ones are padded with zeros. An empty key
    // takes the constructor's other branch, which copies a shared static state.
    const Bytes key = rng_.bytes(rng_.uniform(0, 200));  // shorter and longer than a block
    const Bytes msg = rng_.bytes(message_length(i));
    SCOPED_TRACE(testing::Message()
                 << "case " << i << ", key " << key.size() << ", length " << msg.size());
    Bytes want(crypto_auth_hmacsha256_BYTES), got(kHmacSha256Bytes), pieces(kHmacSha256Bytes);
    crypto_auth_hmacsha256_state st;
    // The multi-part calls are used because libsodium's one-shot crypto_auth_hmacsha256 takes only
    // a 32-byte key.
    crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
    crypto_auth_hmacsha256_update(&st, ptr(msg), msg.size());
    crypto_auth_hmacsha256_final(&st, want.data());
    hmac_sha256(std::span<uint8_t, kHmacSha256Bytes>(got), key, msg);
    HmacSha256 h(key);
    in_pieces(msg, [&](std::span<const uint8_t> p) { h.update(p); });
    h.finish(std::span<uint8_t, kHmacSha256Bytes>(pieces));
    ASSERT_EQ(got, want);
    ASSERT_EQ(pieces, want);
    // A keyed state copied before its first message serves several messages, and using a copy
    // (or the shared state of the empty key) leaves the original as it was.
    const HmacSha256 keyed(key);
    // `msg` must come last, since the final comparison with `want` reads what this loop left in
    // `got`.
    for (const Bytes& m : {rng_.bytes(i % 100), msg}) {
      HmacSha256 copy = keyed;
      copy.update(m);
      copy.finish(std::span<uint8_t, kHmacSha256Bytes>(pieces));
      hmac_sha256(std::span<uint8_t, kHmacSha256Bytes>(got), key, m);
      ASSERT_EQ(pieces, got);
    }
    ASSERT_EQ(got, want);
  }
}

TEST_F(HashDiffTest, Blake2bMatchesLibsodium) {
  for (int i = 0; i < kCases; ++i) {
    // BLAKE2b mixes the digest length into its first state word, so a short digest is not a prefix
    // of a longer one and each length is a different function to check.
    const size_t out_len = rng_.uniform(1, kBlake2bMaxDigestBytes);
    const Bytes key = rng_.bytes(i % 3 == 0 ? 0 : rng_.uniform(1, kBlake2bMaxKeyBytes));
    const Bytes msg = rng_.bytes(message_length(i));
    SCOPED_TRACE(testing::Message() << "case " << i << ", out " << out_len << ", key " << key.size()
                                    << ", length " << msg.size());
    Bytes want(out_len), got(out_len), pieces(out_len);
    ASSERT_EQ(crypto_generichash_blake2b(want.data(), out_len, ptr(msg), msg.size(),
                                         key.empty() ? nullptr : key.data(), key.size()),
              0);
    ASSERT_EQ(blake2b(got, msg, key), Status::ok);
    Blake2b h;
    ASSERT_EQ(h.init(out_len, key), Status::ok);
    in_pieces(msg, [&](std::span<const uint8_t> p) { h.update(p); });
    h.finish(pieces);
    ASSERT_EQ(got, want);
    ASSERT_EQ(pieces, want);
  }
}

// The compression chosen for this processor against the portable one: whole and in pieces,
// across block boundaries, keyed and unkeyed, for every digest length.
TEST(Blake2bTest, ChosenMatchesPortable) {
  test::TestRng rng(0xb2b2);
  // A message of 128 bytes fills the buffer and waits there for the final flag, while 129 bytes
  // force one compression before the last block. The MiB case gives long runs of blocks compressed
  // straight from the input.
  const size_t lengths[] = {0, 1, 127, 128, 129, 255, 256, 383, 1000, size_t{1} << 20};
  for (const size_t len : lengths) {
    const Bytes msg = rng.bytes(len);
    for (const size_t key_len : {size_t{0}, size_t{1}, size_t{32}, kBlake2bMaxKeyBytes}) {
      const Bytes key = rng.bytes(key_len);
      for (size_t out_len = 1; out_len <= kBlake2bMaxDigestBytes; ++out_len) {
        // For the MiB message this leaves digest lengths 1, 16, 32, 48 and 64.
        if (len > 1000 && out_len % 16 != 0 && out_len != 1) continue;  // keeps the MiB case short
        SCOPED_TRACE(testing::Message()
                     << "length " << len << ", key " << key_len << ", out " << out_len);
        Bytes got[2], split[2];
        // The flag doubles as the array index: slot 0 holds the chosen compression's result and
        // slot 1 the portable one's. On a processor without BMI2 both slots come from the portable
        // code.
        for (const bool portable : {false, true}) {
          const bool was = blake2b_set_portable(portable);
          Bytes& whole = got[portable];
          // blake2b takes the digest length from the size of its output, so the vector must be
          // sized first.
          whole.assign(out_len, 0);
          ASSERT_EQ(blake2b(whole, msg, key), Status::ok);
          // Three pieces, so that runs of blocks start and end away from the buffer.
          Blake2b h;
          ASSERT_EQ(h.init(out_len, key), Status::ok);
          // For 1000 bytes the cuts are 333 and 800. Without a key, the first piece compresses 256
          // bytes directly and buffers 77; the second tops the buffer up with 51, compresses it,
          // then runs three blocks directly from offset 384. For 1 byte the pieces are 0, 1 and 0
          // long.
          const size_t cut1 = len / 3, cut2 = len - len / 5;
          h.update(std::span(msg).first(cut1));
          h.update(std::span(msg).subspan(cut1, cut2 - cut1));
          h.update(std::span(msg).subspan(cut2));
          split[portable].assign(out_len, 0);
          h.finish(split[portable]);
          blake2b_set_portable(was);
        }
        ASSERT_EQ(got[0], got[1]);
        // All three comparisons lead to got[1], so the four digests agree with each other;
        // agreement with an independent implementation is the libsodium test's part.
        ASSERT_EQ(split[0], got[1]);
        ASSERT_EQ(split[1], got[1]);
      }
    }
  }
}

TEST(Blake2bTest, RefusesBadLengths) {
  const Bytes msg = {1, 2, 3};
  struct Case {
    size_t out_len, key_len;
    Status want;
  };
  // The digest lengths 0 and 65 sit just outside the allowed range and 1 and 64 on its ends; the
  // keys of 65 and 64 bytes do the same for the key limit.
  const Case cases[] = {
      {0, 0, Status::bad_length}, {65, 0, Status::bad_length}, {32, 65, Status::bad_length},
      {1, 0, Status::ok},         {64, 64, Status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "out " << c.out_len << ", key " << c.key_len);
    // The non-zero fill makes the wipe visible: after a refusal, all 65 or 32 bytes must have
    // turned from 0xee to 0. With length 0 there is nothing to compare but the status.
    Bytes out(c.out_len, 0xee);
    const Bytes key(c.key_len, 7);
    ASSERT_EQ(blake2b(out, msg, key), c.want);
    if (c.want != Status::ok) {
      EXPECT_EQ(out, Bytes(c.out_len, 0));
    }
  }
}

}  // namespace
}  // namespace quvo::crypto
