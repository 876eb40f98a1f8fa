// Bitsliced AES-256. The 16 bytes of up to four blocks live in eight 64-bit words, one per bit
// position: bit 16 * block + 4 * column + row of word b is bit b of that state byte. The S-box is
// the Boyar-Peralta circuit (113 gates, "A depth-16 circuit for the AES S-box", 2011); ShiftRows
// and MixColumns are shifts and masks. Nothing indexes memory or branches on key or data.
#include "cipher/aes256.h"

#include <cstring>

#include "ct/bytes.h"

namespace quvo::crypto {
namespace {

using Planes = std::array<uint64_t, 8>;

constexpr uint64_t rep(uint64_t pattern16) { return pattern16 * 0x0001000100010001ull; }

// Forward S-box on all 64 byte slots at once. q[0] holds the least significant bit.
void sub_bytes(Planes& q) {
  const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4];
  const uint64_t x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

  // Top linear transformation.
  const uint64_t y14 = x3 ^ x5;
  const uint64_t y13 = x0 ^ x6;
  const uint64_t y9 = x0 ^ x3;
  const uint64_t y8 = x0 ^ x5;
  const uint64_t t0 = x1 ^ x2;
  const uint64_t y1 = t0 ^ x7;
  const uint64_t y4 = y1 ^ x3;
  const uint64_t y12 = y13 ^ y14;
  const uint64_t y2 = y1 ^ x0;
  const uint64_t y5 = y1 ^ x6;
  const uint64_t y3 = y5 ^ y8;
  const uint64_t t1 = x4 ^ y12;
  const uint64_t y15 = t1 ^ x5;
  const uint64_t y20 = t1 ^ x1;
  const uint64_t y6 = y15 ^ x7;
  const uint64_t y10 = y15 ^ t0;
  const uint64_t y11 = y20 ^ y9;
  const uint64_t y7 = x7 ^ y11;
  const uint64_t y17 = y10 ^ y11;
  const uint64_t y19 = y10 ^ y8;
  const uint64_t y16 = t0 ^ y11;
  const uint64_t y21 = y13 ^ y16;
  const uint64_t y18 = x0 ^ y16;

  // Non-linear section: inversion in GF(2^4)^2.
  const uint64_t t2 = y12 & y15;
  const uint64_t t3 = y3 & y6;
  const uint64_t t4 = t3 ^ t2;
  const uint64_t t5 = y4 & x7;
  const uint64_t t6 = t5 ^ t2;
  const uint64_t t7 = y13 & y16;
  const uint64_t t8 = y5 & y1;
  const uint64_t t9 = t8 ^ t7;
  const uint64_t t10 = y2 & y7;
  const uint64_t t11 = t10 ^ t7;
  const uint64_t t12 = y9 & y11;
  const uint64_t t13 = y14 & y17;
  const uint64_t t14 = t13 ^ t12;
  const uint64_t t15 = y8 & y10;
  const uint64_t t16 = t15 ^ t12;
  const uint64_t t17 = t4 ^ t14;
  const uint64_t t18 = t6 ^ t16;
  const uint64_t t19 = t9 ^ t14;
  const uint64_t t20 = t11 ^ t16;
  const uint64_t t21 = t17 ^ y20;
  const uint64_t t22 = t18 ^ y19;
  const uint64_t t23 = t19 ^ y21;
  const uint64_t t24 = t20 ^ y18;

  const uint64_t t25 = t21 ^ t22;
  const uint64_t t26 = t21 & t23;
  const uint64_t t27 = t24 ^ t26;
  const uint64_t t28 = t25 & t27;
  const uint64_t t29 = t28 ^ t22;
  const uint64_t t30 = t23 ^ t24;
  const uint64_t t31 = t22 ^ t26;
  const uint64_t t32 = t31 & t30;
  const uint64_t t33 = t32 ^ t24;
  const uint64_t t34 = t23 ^ t33;
  const uint64_t t35 = t27 ^ t33;
  const uint64_t t36 = t24 & t35;
  const uint64_t t37 = t36 ^ t34;
  const uint64_t t38 = t27 ^ t36;
  const uint64_t t39 = t29 & t38;
  const uint64_t t40 = t25 ^ t39;

  const uint64_t t41 = t40 ^ t37;
  const uint64_t t42 = t29 ^ t33;
  const uint64_t t43 = t29 ^ t40;
  const uint64_t t44 = t33 ^ t37;
  const uint64_t t45 = t42 ^ t41;
  const uint64_t z0 = t44 & y15;
  const uint64_t z1 = t37 & y6;
  const uint64_t z2 = t33 & x7;
  const uint64_t z3 = t43 & y16;
  const uint64_t z4 = t40 & y1;
  const uint64_t z5 = t29 & y7;
  const uint64_t z6 = t42 & y11;
  const uint64_t z7 = t45 & y17;
  const uint64_t z8 = t41 & y10;
  const uint64_t z9 = t44 & y12;
  const uint64_t z10 = t37 & y3;
  const uint64_t z11 = t33 & y4;
  const uint64_t z12 = t43 & y13;
  const uint64_t z13 = t40 & y5;
  const uint64_t z14 = t29 & y2;
  const uint64_t z15 = t42 & y9;
  const uint64_t z16 = t45 & y14;
  const uint64_t z17 = t41 & y8;

  // Bottom linear transformation, with the affine constant 0x63 folded in as the NOTs.
  const uint64_t t46 = z15 ^ z16;
  const uint64_t t47 = z10 ^ z11;
  const uint64_t t48 = z5 ^ z13;
  const uint64_t t49 = z9 ^ z10;
  const uint64_t t50 = z2 ^ z12;
  const uint64_t t51 = z2 ^ z5;
  const uint64_t t52 = z7 ^ z8;
  const uint64_t t53 = z0 ^ z3;
  const uint64_t t54 = z6 ^ z7;
  const uint64_t t55 = z16 ^ z17;
  const uint64_t t56 = z12 ^ t48;
  const uint64_t t57 = t50 ^ t53;
  const uint64_t t58 = z4 ^ t46;
  const uint64_t t59 = z3 ^ t54;
  const uint64_t t60 = t46 ^ t57;
  const uint64_t t61 = z14 ^ t57;
  const uint64_t t62 = t52 ^ t58;
  const uint64_t t63 = t49 ^ t58;
  const uint64_t t64 = z4 ^ t59;
  const uint64_t t65 = t61 ^ t62;
  const uint64_t t66 = z1 ^ t63;
  const uint64_t s0 = t59 ^ t63;
  const uint64_t s6 = t56 ^ ~t62;
  const uint64_t s7 = t48 ^ ~t60;
  const uint64_t t67 = t64 ^ t65;
  const uint64_t s3 = t53 ^ t66;
  const uint64_t s4 = t51 ^ t66;
  const uint64_t s5 = t47 ^ t65;
  const uint64_t s1 = t64 ^ ~s3;
  const uint64_t s2 = t55 ^ ~t67;

  q[7] = s0;
  q[6] = s1;
  q[5] = s2;
  q[4] = s3;
  q[3] = s4;
  q[2] = s5;
  q[1] = s6;
  q[0] = s7;
}

// The linear part of the inverse affine map, then its constant 0x05:
// b'_i = b_{i+2} ^ b_{i+5} ^ b_{i+7}.
void inv_affine(Planes& q) {
  const Planes a = q;
  q[0] = ~(a[2] ^ a[5] ^ a[7]);
  q[1] = a[3] ^ a[6] ^ a[0];
  q[2] = ~(a[4] ^ a[7] ^ a[1]);
  q[3] = a[5] ^ a[0] ^ a[2];
  q[4] = a[6] ^ a[1] ^ a[3];
  q[5] = a[7] ^ a[2] ^ a[4];
  q[6] = a[0] ^ a[3] ^ a[5];
  q[7] = a[1] ^ a[4] ^ a[6];
}

// Inverse S-box: with S(x) = A(inv(x)), inv^-1 = inv and A' the inverse affine map,
// S^-1(x) = inv(A'(x)) = A'(S(A'(x))).
void inv_sub_bytes(Planes& q) {
  inv_affine(q);
  sub_bytes(q);
  inv_affine(q);
}

// Within each block's 16 bits, row r (bits r, r+4, r+8, r+12) rotates by r columns.
uint64_t shift_rows_word(uint64_t x) {
  return (x & rep(0x1111)) | ((x >> 4) & rep(0x0222)) | ((x << 12) & rep(0x2000)) |
         ((x >> 8) & rep(0x0044)) | ((x << 8) & rep(0x4400)) | ((x << 4) & rep(0x8880)) |
         ((x >> 12) & rep(0x0008));
}

uint64_t inv_shift_rows_word(uint64_t x) {
  return (x & rep(0x1111)) | ((x << 4) & rep(0x2220)) | ((x >> 12) & rep(0x0002)) |
         ((x >> 8) & rep(0x0044)) | ((x << 8) & rep(0x4400)) | ((x >> 4) & rep(0x0888)) |
         ((x << 12) & rep(0x8000));
}

void shift_rows(Planes& q) {
  for (auto& w : q) w = shift_rows_word(w);
}

void inv_shift_rows(Planes& q) {
  for (auto& w : q) w = inv_shift_rows_word(w);
}

// rot1 moves each byte one row up within its column: slot r takes row r + 1 (mod 4).
uint64_t rot1(uint64_t x) { return ((x >> 1) & rep(0x7777)) | ((x << 3) & rep(0x8888)); }
uint64_t rot2(uint64_t x) { return ((x >> 2) & rep(0x3333)) | ((x << 2) & rep(0xcccc)); }

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
Planes xtime(const Planes& a) {
  const uint64_t hi = a[7];
  return {hi, a[0] ^ hi, a[1], a[2] ^ hi, a[3] ^ hi, a[4], a[5], a[6]};
}

// out[r] = 2 a[r] + 3 a[r+1] + a[r+2] + a[r+3] = 2 (a[r] + a[r+1]) + a[r+1] + a[r+2] + a[r+3].
void mix_columns(Planes& q) {
  Planes u, rest;
  for (int b = 0; b < 8; ++b) {
    const uint64_t r1 = rot1(q[b]);
    u[b] = q[b] ^ r1;
    rest[b] = r1 ^ rot2(q[b]) ^ rot1(rot2(q[b]));
  }
  const Planes d = xtime(u);
  for (int b = 0; b < 8; ++b) q[b] = d[b] ^ rest[b];
}

// InvMixColumns = MixColumns after a[r] += 4 (a[r] + a[r+2]).
void inv_mix_columns(Planes& q) {
  Planes v;
  for (int b = 0; b < 8; ++b) v[b] = q[b] ^ rot2(q[b]);
  const Planes v4 = xtime(xtime(v));
  for (int b = 0; b < 8; ++b) q[b] ^= v4[b];
  mix_columns(q);
}

void add_round_key(Planes& q, const Planes& k) {
  for (int b = 0; b < 8; ++b) q[b] ^= k[b];
}

// transpose8 transposes each word as an 8x8 bit matrix, bit 8 * row + column (Hacker's Delight
// 7-3); transpose_bytes transposes the 8x8 matrix of bytes across the words. Both are their own
// inverses, so bytes become planes by one then the other and planes become bytes the other way.
void transpose8(Planes& w) {
  for (auto& x : w) {
    uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
    x ^= t ^ (t << 28);
  }
}

void transpose_bytes(Planes& w) {
  auto swap = [&w](int j, int k, unsigned shift, uint64_t low) {
    const uint64_t t = ((w[j] >> shift) ^ w[k]) & low;
    w[k] ^= t;
    w[j] ^= t << shift;
  };
  for (int j = 0; j < 4; ++j) swap(j, j + 4, 32, 0x00000000ffffffffull);
  for (int j : {0, 1, 4, 5}) swap(j, j + 2, 16, 0x0000ffff0000ffffull);
  for (int j : {0, 2, 4, 6}) swap(j, j + 1, 8, 0x00ff00ff00ff00ffull);
}

void pack(Planes& q, const uint8_t* in, size_t n) {
  uint8_t buf[kAesBlockBytes * kAesParallelBlocks] = {};
  std::memcpy(buf, in, kAesBlockBytes * n);
  for (size_t j = 0; j < 8; ++j) q[j] = load_le64(buf + 8 * j);
  transpose8(q);
  transpose_bytes(q);
  wipe_object(buf);
}

void unpack(uint8_t* out, const Planes& q, size_t n) {
  Planes w = q;
  transpose_bytes(w);
  transpose8(w);
  uint8_t buf[kAesBlockBytes * kAesParallelBlocks];
  for (size_t j = 0; j < 8; ++j) store_le64(buf + 8 * j, w[j]);
  std::memcpy(out, buf, kAesBlockBytes * n);
  wipe_object(buf);
  wipe_object(w);
}

// sub_word applies the S-box to the four bytes of a key-schedule word.
void sub_word(uint8_t w[4]) {
  Planes q;
  uint8_t block[kAesBlockBytes] = {w[0], w[1], w[2], w[3]};
  pack(q, block, 1);
  sub_bytes(q);
  unpack(block, q, 1);
  std::memcpy(w, block, 4);
  wipe_object(q);
  wipe_object(block);
}

}  // namespace

Aes256::Aes256(std::span<const uint8_t, kAes256KeyBytes> key) {
  // FIPS 197 section 5.2 with Nk = 8: 60 words of 4 bytes.
  uint8_t w[4 * (kRounds + 1)][4];
  std::memcpy(w, key.data(), kAes256KeyBytes);
  uint8_t rcon = 1;
  for (int i = 8; i < 4 * (kRounds + 1); ++i) {
    uint8_t t[4] = {w[i - 1][0], w[i - 1][1], w[i - 1][2], w[i - 1][3]};
    if (i % 8 == 0) {
      const uint8_t first = t[0];
      t[0] = t[1];
      t[1] = t[2];
      t[2] = t[3];
      t[3] = first;
      sub_word(t);
      t[0] ^= rcon;
      rcon = static_cast<uint8_t>((rcon << 1) ^ ((rcon >> 7) * 0x1b));  // rcon is public
    } else if (i % 8 == 4) {
      sub_word(t);
    }
    for (int j = 0; j < 4; ++j) w[i][j] = w[i - 8][j] ^ t[j];
    wipe_object(t);
  }
  for (int r = 0; r <= kRounds; ++r) {
    uint8_t blocks[kAesBlockBytes * kAesParallelBlocks];
    for (size_t k = 0; k < kAesParallelBlocks; ++k) std::memcpy(blocks + 16 * k, w[4 * r], 16);
    pack(round_keys_[r], blocks, kAesParallelBlocks);
    wipe_object(blocks);
  }
  wipe_object(w);
}

Aes256::~Aes256() { wipe_object(round_keys_); }

void Aes256::encrypt_blocks(uint8_t* out, const uint8_t* in, size_t n) const {
  Planes q;
  pack(q, in, n);
  add_round_key(q, round_keys_[0]);
  for (int r = 1; r < kRounds; ++r) {
    sub_bytes(q);
    shift_rows(q);
    mix_columns(q);
    add_round_key(q, round_keys_[r]);
  }
  sub_bytes(q);
  shift_rows(q);
  add_round_key(q, round_keys_[kRounds]);
  unpack(out, q, n);
  wipe_object(q);
}

void Aes256::decrypt_blocks(uint8_t* out, const uint8_t* in, size_t n) const {
  Planes q;
  pack(q, in, n);
  add_round_key(q, round_keys_[kRounds]);
  for (int r = kRounds - 1; r > 0; --r) {
    inv_shift_rows(q);
    inv_sub_bytes(q);
    add_round_key(q, round_keys_[r]);
    inv_mix_columns(q);
  }
  inv_shift_rows(q);
  inv_sub_bytes(q);
  add_round_key(q, round_keys_[0]);
  unpack(out, q, n);
  wipe_object(q);
}

}  // namespace quvo::crypto
