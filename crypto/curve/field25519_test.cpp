#include "curve/field25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "random/deterministic_random.h"

namespace quvo::crypto::curve25519 {
namespace {

// Field operations on limbs at the edges of their documented bounds, against OpenSSL's
// arbitrary-precision arithmetic. Random values of the right size rarely reach those edges, so
// the limbs here are mostly all-ones at their bound.
class FieldTest : public testing::Test {
 protected:
  FieldTest() : ctx_(BN_CTX_new()), p_(BN_new()) {
    BN_set_bit(p_, 255);
    BN_sub_word(p_, 19);
  }
  ~FieldTest() override {
    BN_free(p_);
    BN_CTX_free(ctx_);
  }

  // limbs draws a field element whose limbs are below 2^bits, most of them exactly 2^bits - 1.
  Fe limbs(int bits) {
    Fe f;
    for (auto& v : f.v) {
      uint64_t r;
      EXPECT_EQ(rng_.fill({reinterpret_cast<uint8_t*>(&r), sizeof r}), Status::ok);
      const uint64_t max = (uint64_t{1} << bits) - 1;
      v = (r & 3) == 0 ? (r >> 2) & max : max;
    }
    return f;
  }

  // value is f mod p as a new BIGNUM.
  BIGNUM* value(const Fe& f) {
    BIGNUM* acc = BN_new();
    BIGNUM* limb = BN_new();
    for (int i = 4; i >= 0; --i) {
      BN_lshift(acc, acc, 51);
      BN_set_word(limb, f.v[i]);
      BN_add(acc, acc, limb);
    }
    BN_nnmod(acc, acc, p_, ctx_);
    BN_free(limb);
    return acc;
  }

  // inverse_of is 1/f mod p (0 for f = 0) as a new BIGNUM.
  BIGNUM* inverse_of(const Fe& f) {
    BIGNUM* want = BN_new();
    BIGNUM* v = value(f);
    if (BN_mod_inverse(want, v, p_, ctx_) == nullptr) BN_zero(want);
    BN_free(v);
    return want;
  }

  // expect_eq checks that `got` encodes `want` mod p and that its limbs are tight.
  void expect_eq(const Fe& got, BIGNUM* want, bool tight = true) {
    std::array<uint8_t, kFieldBytes> bytes, expected{};
    fe_tobytes(bytes, got);
    BN_bn2lebinpad(want, expected.data(), expected.size());
    EXPECT_EQ(bytes, expected);
    if (tight) {
      for (uint64_t v : got.v) EXPECT_LT(v, (uint64_t{1} << 51) + (uint64_t{1} << 13));
    }
    BN_free(want);
  }

  BIGNUM* mod_mul(BIGNUM* a, BIGNUM* b) {
    BIGNUM* r = BN_new();
    BN_mod_mul(r, a, b, p_, ctx_);
    BN_free(a);
    if (b != a) BN_free(b);
    return r;
  }

  BN_CTX* ctx_;
  BIGNUM* p_;
  DeterministicRandom rng_{6};
};

TEST_F(FieldTest, MulAndSquareAtLooseBound) {
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    const Fe f = limbs(54), g = limbs(54);
    Fe h;
    fe_mul(h, f, g);
    expect_eq(h, mod_mul(value(f), value(g)));
    fe_sq(h, f);
    BIGNUM* v = value(f);
    expect_eq(h, mod_mul(v, v));
    fe_mul_small(h, f, 121665);
    BIGNUM* k = BN_new();
    BN_set_word(k, 121665);
    expect_eq(h, mod_mul(value(f), k));
  }
}

TEST_F(FieldTest, AddAndSubtractAtTheirBounds) {
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    Fe h;
    // sub: a minuend below 2^53 and a tight subtrahend give a loose result.
    const Fe f = limbs(53), g = limbs(51);
    fe_sub(h, f, g);
    for (uint64_t v : h.v) EXPECT_LT(v, uint64_t{1} << 54);
    BIGNUM* want = value(f);
    BIGNUM* gv = value(g);
    BN_mod_sub(want, want, gv, p_, ctx_);
    BN_free(gv);
    expect_eq(h, want, false);

    // sub_loose and neg take any subtrahend below 2^63.
    const Fe big = limbs(62);
    fe_sub_loose(h, f, big);
    for (uint64_t v : h.v) EXPECT_LT(v, uint64_t{1} << 54);
    want = value(f);
    gv = value(big);
    BN_mod_sub(want, want, gv, p_, ctx_);
    BN_free(gv);
    expect_eq(h, want, false);
    fe_neg(h, big);
    want = value(big);
    BN_mod_sub(want, p_, want, p_, ctx_);
    expect_eq(h, want);

    const Fe a = limbs(52), b = limbs(52);
    fe_add(h, a, b);
    want = value(a);
    gv = value(b);
    BN_mod_add(want, want, gv, p_, ctx_);
    BN_free(gv);
    expect_eq(h, want, false);
  }
}

// Encoding is canonical for every value from 0 to 2^255 - 1, including p to 2^255 - 1, and
// inversion gives 1/z (and 0 for 0).
TEST_F(FieldTest, EncodingIsCanonicalAndInversionInverts) {
  const std::string edges[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 2^255 - 1
  };
  for (const auto& hex : edges) {
    SCOPED_TRACE(hex);
    std::array<uint8_t, kFieldBytes> s{};
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    Fe f;
    fe_frombytes(f, s);
    expect_eq(f, value(f));
    Fe inv;
    fe_invert(inv, f);
    expect_eq(inv, inverse_of(f));
  }
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const Fe f = limbs(62);
    expect_eq(f, value(f), false);
    Fe t = f;
    fe_carry(t);
    Fe inv;
    fe_invert(inv, t);
    expect_eq(inv, inverse_of(t));
  }
}

// Divsteps inversion against OpenSSL's modular inverse and against Fermat's: zero, one, values
// next to p and to powers of two (long runs of equal bits steer the divsteps to their longest
// paths), values of few bits, and random ones.
TEST_F(FieldTest, DivstepsInversionMatchesFermat) {
  std::vector<std::array<uint8_t, kFieldBytes>> cases;
  auto from_bn = [&](BIGNUM* v) {
    std::array<uint8_t, kFieldBytes> s{};
    BN_nnmod(v, v, p_, ctx_);
    BN_bn2lebinpad(v, s.data(), s.size());
    cases.push_back(s);
    BN_free(v);
  };
  for (int k = 0; k < 256; ++k) {
    for (int delta : {-19, -2, -1, 0, 1, 2, 19}) {
      BIGNUM* v = BN_new();
      BN_set_bit(v, k);
      BIGNUM* dv = BN_new();
      BN_set_word(dv, static_cast<BN_ULONG>(delta < 0 ? -delta : delta));
      if (delta < 0) {
        BN_sub(v, v, dv);
      } else {
        BN_add(v, v, dv);
      }
      BN_free(dv);
      from_bn(v);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    std::array<uint8_t, kFieldBytes> s{};
    EXPECT_EQ(rng_.fill(s), Status::ok);
    if (i % 3 == 1) {
      for (auto& b : s) b = (b & 1) ? 0xff : 0x00;
    } else if (i % 3 == 2) {
      for (size_t j = 1; j < s.size(); ++j) s[j] = (s[j] & 7) == 0 ? s[j] : 0;
    }
    s[31] &= 0x7f;
    BIGNUM* v = BN_lebin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    from_bn(v);
  }
  for (size_t i = 0, n = cases.size(); i < n; ++i) {  // and p minus each
    BIGNUM* v = BN_lebin2bn(cases[i].data(), static_cast<int>(cases[i].size()), nullptr);
    BN_sub(v, p_, v);
    from_bn(v);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = cases[i];
    Fe f;
    fe_frombytes(f, s);
    Fe ours, fermat;
    fe_invert_divsteps(ours, f);
    fe_invert_fermat(fermat, f);
    std::array<uint8_t, kFieldBytes> a, b;
    fe_tobytes(a, ours);
    fe_tobytes(b, fermat);
    ASSERT_EQ(a, b);
    expect_eq(ours, inverse_of(f));
  }
}

}  // namespace
}  // namespace quvo::crypto::curve25519
