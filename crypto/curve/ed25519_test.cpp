#include "curve/ed25519.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "curve/edwards25519.h"
#include "curve/scalar25519.h"
#include "random/deterministic_random.h"
#include "test/vector_file.h"

namespace quvo::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
using Seed = std::array<uint8_t, kEd25519SeedBytes>;
using PublicKey = std::array<uint8_t, kEd25519PublicKeyBytes>;
using Signature = std::array<uint8_t, kEd25519SignatureBytes>;

template <size_t N>
std::array<uint8_t, N> fixed(const Bytes& v) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  for (size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
  return out;
}

template <size_t N>
std::array<uint8_t, N> from_hex(const std::string& hex) {
  return fixed<N>(test::parse_hex(hex).value_or(Bytes{}));
}

Bytes need(const test::VectorBlock& b, const std::string& name) {
  auto v = b.bytes(name);
  EXPECT_TRUE(v.has_value()) << "missing " << name;
  return v.value_or(Bytes{});
}

PublicKey pub_of(const Ed25519KeyPair& key) {
  PublicKey pk;
  std::copy(key.public_key().begin(), key.public_key().end(), pk.begin());
  return pk;
}

bool sodium_verify(const PublicKey& pk, const Bytes& msg, const Signature& sig) {
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

// Adds L to the S half of a signature: the same scalar, encoded non-canonically.
Signature with_s_plus_l(Signature sig) {
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return sig;
}

TEST(Ed25519Test, KnownAnswers) {
  auto f = test::read_vector_file("ed25519.txt");
  ASSERT_EQ(f.error, "");
  ASSERT_EQ(f.blocks.size(), 5u);
  for (const auto& b : f.blocks) {
    SCOPED_TRACE(b.where());
    const Ed25519KeyPair key(fixed<kEd25519SeedBytes>(need(b, "seed")));
    const PublicKey pk = fixed<kEd25519PublicKeyBytes>(need(b, "public"));
    EXPECT_EQ(pub_of(key), pk);
    const Bytes msg = need(b, "msg");
    Signature sig;
    key.sign(sig, msg);
    EXPECT_EQ(sig, fixed<kEd25519SignatureBytes>(need(b, "sig")));
    EXPECT_TRUE(ed25519_verify_vartime(pk, msg, sig));
    Bytes longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(ed25519_verify_vartime(pk, longer, sig));
    EXPECT_FALSE(ed25519_verify_vartime(pk, msg, with_s_plus_l(sig)));
  }
}

// Verification is strict in the way libsodium 1.0.18 is (libolm's is laxer): S must be below L,
// and a public key or R of small order is refused even where the cofactorless equation holds.
TEST(Ed25519Test, RefusesWhatTheEquationAloneWouldAccept) {
  const Ed25519KeyPair key(Seed{1});
  const Bytes msg = {'h', 'i'};
  Signature sig;
  key.sign(sig, msg);
  const PublicKey pk = pub_of(key);
  ASSERT_TRUE(ed25519_verify_vartime(pk, msg, sig));
  EXPECT_FALSE(ed25519_verify_vartime(pk, msg, with_s_plus_l(sig)));
  EXPECT_FALSE(sodium_verify(pk, msg, with_s_plus_l(sig)));

  // With the neutral element as public key, (R, S) = (r·B, r) satisfies S·B = R + k·A for every
  // message.
  const PublicKey identity =
      from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");
  Signature forged{};
  std::array<uint8_t, 32> r{5};
  curve25519::GeP3 rp;
  curve25519::ge_scalarmult_base(rp, r);
  curve25519::ge_p3_tobytes(std::span(forged).first<32>(), rp);
  forged[32] = 5;
  EXPECT_FALSE(ed25519_verify_vartime(identity, msg, forged));
  EXPECT_FALSE(sodium_verify(identity, msg, forged));
}

// Encodings of the eight points of order dividing 8, with either sign bit and in their
// non-canonical forms, as public key and as R.
TEST(Ed25519Test, RefusesSmallOrderKeysAndR) {
  const std::vector<std::string> ys = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  const Ed25519KeyPair key(Seed{2});
  const Bytes msg = {1, 2, 3};
  Signature good;
  key.sign(good, msg);
  const PublicKey pk = pub_of(key);
  for (const auto& y : ys) {
    for (uint8_t sign : {0x00, 0x80}) {
      SCOPED_TRACE(y + (sign ? " negative" : ""));
      PublicKey small = from_hex<32>(y);
      small[31] |= sign;
      EXPECT_FALSE(ed25519_verify_vartime(small, msg, good));
      Signature bad_r = good;
      for (size_t i = 0; i < 32; ++i) bad_r[i] = small[i];
      EXPECT_FALSE(ed25519_verify_vartime(pk, msg, bad_r));
      EXPECT_FALSE(sodium_verify(pk, msg, bad_r));
    }
  }
}

// Decoding refuses y >= p (the point y = 3 + p is y = 3 in disguise), and x = 0 with the sign
// bit set.
TEST(Ed25519Test, DecodingRefusesNonCanonicalPoints) {
  curve25519::GeP3 p;
  // y = 3 is on the curve; y = 3 + p is its non-canonical encoding.
  PublicKey y3 = from_hex<32>("0300000000000000000000000000000000000000000000000000000000000000");
  PublicKey y3p = from_hex<32>("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  ASSERT_TRUE(curve25519::ge_frombytes_vartime(p, y3));
  PublicKey round;
  curve25519::ge_p3_tobytes(round, p);
  EXPECT_EQ(round, y3);
  EXPECT_FALSE(curve25519::ge_frombytes_vartime(p, y3p));

  PublicKey one = from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(curve25519::ge_frombytes_vartime(p, one));
  one[31] |= 0x80;  // x = 0 cannot be negative
  EXPECT_FALSE(curve25519::ge_frombytes_vartime(p, one));

  // y = 2 has no x.
  EXPECT_FALSE(curve25519::ge_frombytes_vartime(
      p, from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000")));
}

// Every non-canonical encoding y + p (y < 19, either sign bit), as public key and as R of a
// valid signature: refused, as libsodium refuses them.
TEST(Ed25519Test, RefusesNonCanonicalEncodingsLikeLibsodium) {
  const Ed25519KeyPair key(Seed{4});
  const Bytes msg = {'n', 'c'};
  Signature good;
  key.sign(good, msg);
  const PublicKey pk = pub_of(key);
  for (int y = 0; y < 19; ++y) {
    for (uint8_t sign : {0x00, 0x80}) {
      SCOPED_TRACE(testing::Message() << "y = p + " << y << (sign ? ", negative" : ""));
      PublicKey enc;
      enc.fill(0xff);
      enc[0] = static_cast<uint8_t>(0xed + y);
      enc[31] = static_cast<uint8_t>(0x7f | sign);
      EXPECT_FALSE(ed25519_verify_vartime(enc, msg, good));
      EXPECT_FALSE(sodium_verify(enc, msg, good));
      Signature r = good;
      std::copy(enc.begin(), enc.end(), r.begin());
      EXPECT_FALSE(ed25519_verify_vartime(pk, msg, r));
      EXPECT_FALSE(sodium_verify(pk, msg, r));
    }
  }
}

// Key pairs, signatures and verdicts against libsodium on random seeds and messages, and on
// signatures, keys and messages with one bit flipped, S + L, and random keys.
TEST(Ed25519Test, MatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  DeterministicRandom rng(5);
  int accepted_mutations = 0;
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    Seed seed;
    ASSERT_EQ(rng.fill(seed), Status::ok);
    std::array<uint8_t, 1> len_byte;
    ASSERT_EQ(rng.fill(len_byte), Status::ok);
    Bytes msg(static_cast<size_t>(len_byte[0]) + (i % 3 == 0 ? 100 : 0));
    ASSERT_EQ(rng.fill(msg), Status::ok);

    const Ed25519KeyPair key(seed);
    PublicKey pk;
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
    ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
    ASSERT_EQ(pub_of(key), pk);

    Signature ours, theirs;
    key.sign(ours, msg);
    ASSERT_EQ(crypto_sign_detached(theirs.data(), nullptr, msg.data(), msg.size(), sk.data()), 0);
    ASSERT_EQ(ours, theirs);
    ASSERT_TRUE(ed25519_verify_vartime(pk, msg, ours));

    std::array<uint8_t, 2> pick;
    ASSERT_EQ(rng.fill(pick), Status::ok);
    Signature sig = ours;
    PublicKey key_bytes = pk;
    Bytes m = msg;
    switch (i % 5) {
      case 0:
        sig[pick[0] % 64] ^= static_cast<uint8_t>(1u << (pick[1] % 8));
        break;
      case 1:
        key_bytes[pick[0] % 32] ^= static_cast<uint8_t>(1u << (pick[1] % 8));
        break;
      case 2:
        if (!m.empty()) m[pick[0] % m.size()] ^= static_cast<uint8_t>(1u << (pick[1] % 8));
        break;
      case 3:
        sig = with_s_plus_l(sig);
        break;
      case 4:
        ASSERT_EQ(rng.fill(key_bytes), Status::ok);
        break;
    }
    const bool verdict = ed25519_verify_vartime(key_bytes, m, sig);
    ASSERT_EQ(verdict, sodium_verify(key_bytes, m, sig));
    accepted_mutations += verdict;
  }
  // A flipped bit 255 of S or of R's sign can never pass; only an empty message left unchanged
  // (case 2) may.
  EXPECT_LT(accepted_mutations, 5);
}

// The product with a key's tables (a quarter of the doublings) is the plain double product, on
// random scalars and on those whose 64-bit parts sit at the edges: zero, one, 2^64 - 1, 2^64,
// 2^128 - 1, 2^128, 2^192, all ones below 2^252, L - 1.
TEST(Ed25519Test, SplitProductMatchesThePlainOne) {
  using Scalar = std::array<uint8_t, 32>;
  std::vector<Scalar> scalars = {
      Scalar{},
      from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000"),
      from_hex<32>("ffffffffffffffff000000000000000000000000000000000000000000000000"),
      from_hex<32>("0000000000000000010000000000000000000000000000000000000000000000"),
      from_hex<32>("ffffffffffffffffffffffffffffffff00000000000000000000000000000000"),
      from_hex<32>("0000000000000000000000000000000000000000000000000100000000000000"),
      from_hex<32>("0000000000000000000000000000000001000000000000000000000000000000"),
      from_hex<32>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f"),
      from_hex<32>("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"),
  };
  DeterministicRandom rng(9);
  for (int i = 0; i < 40; ++i) {
    Scalar s;
    ASSERT_EQ(rng.fill(s), Status::ok);
    s[31] &= 0x1f;  // below 2^253
    scalars.push_back(s);
  }
  curve25519::GeP3 a;
  const Ed25519KeyPair key(Seed{7});
  ASSERT_TRUE(curve25519::ge_frombytes_vartime(a, key.public_key()));
  curve25519::GeSplitTables tables;
  curve25519::ge_split_tables(tables, a);
  for (size_t i = 0; i < scalars.size(); ++i) {
    SCOPED_TRACE(i);
    const Scalar& x = scalars[i];
    const Scalar& y = scalars[(i * 5 + 2) % scalars.size()];
    curve25519::GeP2 plain, split;
    curve25519::ge_double_scalarmult_vartime(plain, x, a, y);
    curve25519::ge_double_scalarmult_split_vartime(split, x, tables, y);
    PublicKey want, got;
    curve25519::ge_p2_tobytes(want, plain);
    curve25519::ge_p2_tobytes(got, split);
    EXPECT_EQ(got, want);
  }
}

// Verdicts against libsodium when more keys take turns than any cache of verifying keys holds:
// each key's signatures, good and with one bit flipped, in a shuffled order, and a key that is no
// point between them.
TEST(Ed25519Test, ManyKeysTakingTurnsMatchLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  DeterministicRandom rng(11);
  struct Signer {
    PublicKey pk;
    Bytes msg;
    Signature sig;
  };
  std::vector<Signer> signers(48);
  for (auto& s : signers) {
    Seed seed;
    ASSERT_EQ(rng.fill(seed), Status::ok);
    const Ed25519KeyPair key(seed);
    s.pk = pub_of(key);
    s.msg.resize(40);
    ASSERT_EQ(rng.fill(s.msg), Status::ok);
    key.sign(s.sig, s.msg);
  }
  // y = 2 has no x.
  const PublicKey no_point =
      from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000");
  int accepted = 0;
  for (int i = 0; i < 1500; ++i) {
    SCOPED_TRACE(i);
    std::array<uint8_t, 3> pick;
    ASSERT_EQ(rng.fill(pick), Status::ok);
    // Mostly a few recent keys, now and then any of them.
    const Signer& s = signers[pick[0] % (i % 7 == 0 ? signers.size() : 6)];
    Signature sig = s.sig;
    if (pick[1] % 2) sig[pick[2] % 64] ^= static_cast<uint8_t>(1u << (pick[1] % 8));
    const bool verdict = ed25519_verify_vartime(s.pk, s.msg, sig);
    ASSERT_EQ(verdict, sodium_verify(s.pk, s.msg, sig));
    accepted += verdict;
    if (i % 50 == 0) {
      ASSERT_FALSE(ed25519_verify_vartime(no_point, s.msg, s.sig));
    }
  }
  EXPECT_GT(accepted, 500);
}

TEST(Ed25519Test, SignatureMayOverwriteItsMessage) {
  const Ed25519KeyPair key(Seed{3});
  Bytes buf(kEd25519SignatureBytes, 0x42);
  Signature want;
  key.sign(want, buf);
  key.sign(std::span<uint8_t, kEd25519SignatureBytes>(buf.data(), kEd25519SignatureBytes), buf);
  EXPECT_EQ(Bytes(want.begin(), want.end()), buf);
}

}  // namespace
}  // namespace quvo::crypto
