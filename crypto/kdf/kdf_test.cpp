// HKDF-SHA-256 against OpenSSL, Argon2id against libargon2, and the limits of both.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kdf/argon2.h"
#include "kdf/argon2id.h"
#include "kdf/hkdf_sha256.h"
#include "test/random_bytes.h"

namespace quvo::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Reference HKDF through OpenSSL's EVP interface, which does extract and expand in one derive
// call. Each step runs only if the ones before it succeeded, so a single check at the end covers
// them all, and the context is freed on either path.
Bytes openssl_hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, size_t len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(len);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  size_t out_len = len;
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1;
  // OpenSSL refuses empty buffers here; leaving them unset means the same.
  ok = ok && (salt.empty() ||
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1);
  ok = ok && EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1;
  ok = ok && (info.empty() ||
              EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1);
  ok = ok && EVP_PKEY_derive(ctx, out.data(), &out_len) == 1;
  EVP_PKEY_CTX_free(ctx);
  // An empty result stands for failure; the caller can tell it apart because it asks for at least
  // one byte.
  if (!ok || out_len != len) return {};
  return out;
}

TEST(HkdfSha256Test, MatchesOpenSsl) {
  test::TestRng rng(5869);
  for (int i = 0; i < 2000; ++i) {
    // Every fourth case has an empty salt, which checks that an empty HMAC key gives the same
    // result as OpenSSL's HKDF with no salt set.
    const Bytes salt = rng.bytes(i % 4 == 0 ? 0 : rng.uniform(1, 100));
    const Bytes ikm = rng.bytes(rng.uniform(1, 100));  // OpenSSL refuses an empty key
    const Bytes info = rng.bytes(rng.uniform(0, 100));
    // Every fiftieth case asks for the full 8160 bytes, 255 blocks of 32, so that the block
    // counter runs through its whole range. The other lengths mostly end inside a block and test
    // the shortened last copy.
    const size_t len = i % 50 == 0 ? kHkdfSha256MaxOutputBytes : rng.uniform(1, 200);
    SCOPED_TRACE(testing::Message() << "case " << i << ": salt " << salt.size() << ", ikm "
                                    << ikm.size() << ", info " << info.size() << ", out " << len);
    const Bytes want = openssl_hkdf(salt, ikm, info, len);
    // Stops here if OpenSSL failed, so that its empty result is not mistaken for a mismatch in our
    // output.
    ASSERT_EQ(want.size(), len);
    Bytes got(len);
    ASSERT_EQ(hkdf_sha256(got, salt, ikm, info), Status::ok);
    ASSERT_EQ(got, want);
  }
}

TEST(HkdfSha256Test, Limits) {
  const Bytes prk(kHkdfSha256PrkBytes, 3), short_prk(kHkdfSha256PrkBytes - 1, 3);
  struct Case {
    const char* name;
    size_t out_len;
    // A reference, so the vectors above must outlive the table.
    const Bytes& prk;
    Status want;
  };
  const Case cases[] = {
      {"255 blocks", kHkdfSha256MaxOutputBytes, prk, Status::ok},
      {"one byte more", kHkdfSha256MaxOutputBytes + 1, prk, Status::bad_length},
      {"no output", 0, prk, Status::ok},
      {"short PRK", 32, short_prk, Status::bad_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is not zero, so the check below can tell a wiped buffer from one that was left
    // untouched.
    Bytes out(c.out_len, 0xee);
    EXPECT_EQ(hkdf_sha256_expand(out, c.prk, {}), c.want);
    if (c.want != Status::ok) {
      EXPECT_EQ(out, Bytes(c.out_len, 0));
    }
  }
  Bytes too_long(kHkdfSha256MaxOutputBytes + 1, 0xee);
  // The 32 bytes of prk serve only as input key material here; the output length alone causes the
  // refusal.
  EXPECT_EQ(hkdf_sha256(too_long, {}, prk, {}), Status::bad_length);
  EXPECT_EQ(too_long, Bytes(too_long.size(), 0));
}

TEST(Argon2idTest, MatchesLibargon2) {
  test::TestRng rng(9106);
  for (int i = 0; i < 2000; ++i) {
    // Mostly the smallest memories, which are quick; every tenth case up to 600 KiB more, so
    // that segments are long enough for references into earlier passes and other lanes.
    const auto lanes = static_cast<uint32_t>(1 + i % 4);
    // Starts at the floor of 8 KiB per lane, so no case is refused: with 3 lanes the memory is at
    // least 24 KiB. The amount added is often not a multiple of 4 * lanes, which exercises the
    // rounding down as well.
    const auto m = static_cast<uint32_t>(8 * lanes + rng.uniform(0, i % 10 == 0 ? 600 : 64));
    const auto t = static_cast<uint32_t>(rng.uniform(1, 4));
    const Bytes password = rng.bytes(rng.uniform(0, 69));
    const Bytes salt = rng.bytes(rng.uniform(8, 47));
    // Both ranges go past 64 bytes, the most a single BLAKE2b call returns; longer tags make
    // Argon2 chain several calls.
    const size_t len = i % 50 == 0 ? rng.uniform(134, 1100) : rng.uniform(4, 133);
    SCOPED_TRACE(testing::Message()
                 << "case " << i << ": m " << m << ", t " << t << ", p " << lanes << ", out " << len
                 << ", password " << password.size() << ", salt " << salt.size());
    Bytes want(len);
    // One thread: argon2id_hash_raw starts a thread per lane, which costs more than the work.
    argon2_context ctx{};
    ctx.out = want.data();
    ctx.outlen = static_cast<uint32_t>(want.size());
    // The context takes non-const pointers, but with its flags left at zero the library does not
    // clear the password.
    ctx.pwd = const_cast<uint8_t*>(password.data());
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = const_cast<uint8_t*>(salt.data());
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.t_cost = t;
    ctx.m_cost = m;
    ctx.lanes = lanes;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    // The secret and associated data stay null and empty from the zero initialisation, which
    // matches the default arguments of argon2id_derive.
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    // The vector block fill where this processor has one, and the portable fill.
    for (const bool portable : {false, true}) {
      SCOPED_TRACE(portable ? "portable fill" : "default fill");
      // The setting is shared by the whole process, so the old value is kept and put back.
      const bool was = argon2_set_portable_fill(portable);
      std::vector<Argon2Block> work(argon2_work_blocks(m, lanes));
      Bytes got(len);
      const Argon2Status status = argon2id_derive(got, password, salt, m, t, lanes, work);
      // Restored before the assertions, because a failing ASSERT returns from the test at once and
      // would leave the setting changed for later tests.
      argon2_set_portable_fill(was);
      ASSERT_EQ(status, Argon2Status::ok);
      ASSERT_EQ(got, want);
      // Collects the bits of all words, so it stays zero only if every word of the work area is
      // zero.
      uint64_t left = 0;
      for (const auto& block : work) {
        for (uint64_t w : block.v) left |= w;
      }
      ASSERT_EQ(left, 0u) << "work area must be wiped";
    }
  }
}

TEST(Argon2idTest, Limits) {
  const Bytes password = {'p', 'w'};
  const Bytes salt(8, 's');
  const Bytes short_salt(7, 's');
  struct Case {
    const char* name;
    // As wide as the parameters of argon2id, so that 2^32 + 64 reaches the range check whole; cut
    // to 32 bits it would become an acceptable 64.
    uint64_t m, t, p;
    size_t len;
    const Bytes& salt;
    Argon2Status want;
    const char* text;
  };
  const char* kRange = "argon2id: parameters out of range";
  // The rows sit right at or just past a limit where they can: 4 * 8 - 1 is 31 KiB for 4 lanes,
  // one short of the 32 needed. Rows that expect a salt or memory status pass the module's own
  // limits first, since those are checked before Argon2's.
  const Case cases[] = {
      {"17 passes", 64, 17, 1, 32, salt, Argon2Status::out_of_range, kRange},
      {"no passes", 64, 0, 1, 32, salt, Argon2Status::out_of_range, kRange},
      {"5 lanes", 64, 1, 5, 32, salt, Argon2Status::out_of_range, kRange},
      {"no lanes", 64, 1, 0, 32, salt, Argon2Status::out_of_range, kRange},
      {"15 bytes", 64, 1, 1, 15, salt, Argon2Status::out_of_range, kRange},
      {"65 bytes", 64, 1, 1, 65, salt, Argon2Status::out_of_range, kRange},
      {"1048577 KiB", 1048577, 1, 1, 32, salt, Argon2Status::out_of_range, kRange},
      {"2^32 + 64 KiB", (uint64_t{1} << 32) + 64, 1, 1, 32, salt, Argon2Status::out_of_range,
       kRange},
      {"7-byte salt", 64, 1, 1, 32, short_salt, Argon2Status::salt_too_short,
       "argon2id: salt is too short (at least 8 bytes)"},
      {"7 KiB per lane", 4 * 8 - 1, 1, 4, 32, salt, Argon2Status::memory_too_little,
       "argon2id: memory cost is too small (at least 8 KiB per lane)"},
      {"no memory", 0, 1, 1, 32, salt, Argon2Status::memory_too_little,
       "argon2id: memory cost is too small (at least 8 KiB per lane)"},
      {"smallest accepted", 8, 1, 1, 16, salt, Argon2Status::ok, ""},
      {"largest lanes, passes, output", 32, 16, 4, 64, salt, Argon2Status::ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.len, 0xee);
    const Argon2Status s = argon2id(out, password, c.salt, c.m, c.t, c.p);
    EXPECT_EQ(s, c.want);
    EXPECT_STREQ(argon2_status_text(s), c.text);
    if (c.want != Argon2Status::ok) {
      EXPECT_EQ(out, Bytes(c.len, 0));
    } else {
      EXPECT_NE(out, Bytes(c.len, 0));
    }
  }
  // The largest accepted memory cost passes the limits; the standard's checks follow, here the
  // short salt, so nothing is allocated.
  Bytes out(32);
  EXPECT_EQ(argon2id(out, password, short_salt, 1048576, 1, 1), Argon2Status::salt_too_short);
}

TEST(Argon2idTest, CallerWorkArea) {
  const Bytes password = {1, 2, 3}, salt(16, 4);
  // 64 is already a multiple of 4 * 2, so 64 blocks are needed and the vector holds 63.
  std::vector<Argon2Block> work(argon2_work_blocks(64, 2) - 1);
  Bytes out(32, 0xee);
  EXPECT_EQ(argon2id_derive(out, password, salt, 64, 1, 2, work),
            Argon2Status::work_area_too_small);
  EXPECT_EQ(out, Bytes(32, 0));
  // A memory cost that is not a multiple of 4 lanes rounds down, as the standard says.
  EXPECT_EQ(argon2_work_blocks(70, 4), 64u);
  // With one lane the step is 4, so 70 becomes 68; with four lanes above it is 16, which gives 64.
  EXPECT_EQ(argon2_work_blocks(70, 1), 68u);
  // Every status has its own text.
  std::vector<std::string> texts;
  // Starts after ok, whose text is empty. The walk relies on the enumerators having consecutive
  // values with allocation_failed last, so a status added after it needs a new end here.
  for (int s = static_cast<int>(Argon2Status::out_of_range);
       s <= static_cast<int>(Argon2Status::allocation_failed); ++s) {
    texts.emplace_back(argon2_status_text(static_cast<Argon2Status>(s)));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(texts[i].rfind("argon2id: ", 0), 0u) << texts[i];
    // Two statuses without a case of their own would both get the fallback text and collide here.
    for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]);
  }
}

}  // namespace
}  // namespace quvo::crypto
