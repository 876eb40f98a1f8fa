// Published known answers for the hash, cipher and KDF primitives, read from test/vectors.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash/sha256.h"
#include "hash/sha512.h"
#include "test/vector_file.h"

namespace quvo::crypto {
namespace {

using test::VectorBlock;
using Bytes = std::vector<uint8_t>;

std::vector<VectorBlock> load(const std::string& file) {
  auto f = test::read_vector_file(file);
  EXPECT_EQ(f.error, "");
  return f.blocks;
}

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

}  // namespace
}  // namespace quvo::crypto
