// Unpadded Base64 and the protobuf-style message layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/message_codec.h"

namespace quvo::crypto {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Runs each pair in both directions. Input lengths from 0 to 6 cover all three remainders modulo
// 3, and the last two cases reach the / and + characters.
TEST(Base64Test, EncodesAndDecodesUnpadded) {
  const struct {
    std::string text, b64;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {"\xfb\xef", "++8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b64);
    const std::vector<uint8_t> raw(c.text.begin(), c.text.end());
    EXPECT_EQ(base64_encode(raw), c.b64);
    auto d = base64_decode(c.b64);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::vector<uint8_t>(d->data(), d->data() + d->size()), raw);
  }
  // Padding, other alphabets, stray characters, a lone last character, unused bits set.
  for (const char* bad : {"Zg==", "Zm8=", "Z-8", "Z_8", "Zm 9", "Zm9vY", "Zh", "Zm9", "\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

TEST(MessageCodecTest, DecodesFieldsInAnyOrderAndSkipsUnknownOnes) {
  const std::vector<uint8_t> key(32, 7), ct = {1, 2, 3};
  const auto msg = encode_normal_message(std::span<const uint8_t, 32>(key.data(), 32), 300, ct);
  auto v = decode_normal_message(msg);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->chain_index, 300u);
  EXPECT_EQ(std::vector<uint8_t>(v->ciphertext.begin(), v->ciphertext.end()), ct);

  // The same fields reordered, with unknown varint, bytes, fixed64 and fixed32 fields between.
  std::vector<uint8_t> m = bytes({3, 0x22, 3, 1, 2, 3, 0x28, 0x80, 0x01, 0x32, 2, 9, 9, 0x39});
  // The 0x39 just above is field 7 as fixed64, and 0x3d below is the same field as fixed32, so 8
  // and 4 filler bytes follow them.
  m.insert(m.end(), 8, 0);
  m.push_back(0x3d);
  m.insert(m.end(), 4, 0);
  // Field 2 holds 0x2c + (2 << 7) = 300. The key, field 1, comes last, although the encoder writes
  // it first.
  m.insert(m.end(), {0x10, 0xac, 0x02, 0x0a, 32});
  m.insert(m.end(), key.begin(), key.end());
  m.insert(m.end(), 8, 0);  // MAC
  auto r = decode_normal_message(m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->chain_index, 300u);
  EXPECT_EQ(r->ciphertext.size(), 3u);
  // Only the MAC is left out, so the skipped unknown fields still count as authenticated.
  EXPECT_EQ(r->authenticated.size(), m.size() - 8);
}

TEST(MessageCodecTest, RefusesMalformedMessages) {
  const std::vector<uint8_t> key(32, 7), ct = {1, 2, 3};
  const auto good = encode_normal_message(std::span<const uint8_t, 32>(key.data(), 32), 1, ct);
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    ProtocolError want;
  };
  std::vector<uint8_t> short_key = bytes({3, 0x0a, 31});
  short_key.insert(short_key.end(), 31, 7);
  short_key.insert(short_key.end(), {0x10, 1, 0x22, 0});
  short_key.insert(short_key.end(), 8, 0);
  std::vector<uint8_t> huge_index = bytes({3, 0x0a, 32});
  huge_index.insert(huge_index.end(), key.begin(), key.end());
  // These five varint bytes decode to 16 << 28 = 2^32, one more than index_field accepts.
  huge_index.insert(huge_index.end(), {0x10, 0x80, 0x80, 0x80, 0x80, 0x10, 0x22, 0});
  huge_index.insert(huge_index.end(), 8, 0);
  std::vector<uint8_t> overlong = bytes({3, 0x22, 0x7f, 1});
  overlong.insert(overlong.end(), 8, 0);
  // The truncated case keeps 38 of good's 50 bytes; with eight of those taken as the MAC, the key
  // field declares 32 bytes but only 27 are left. In the last case, 0x0b is field 1 with wire type
  // 3, which FieldReader refuses.
  const Case cases[] = {
      {"empty", {}, ProtocolError::bad_message_format},
      {"version 2", bytes({2, 0, 0, 0, 0, 0, 0, 0, 0}), ProtocolError::bad_message_version},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 12),
       ProtocolError::bad_message_format},
      {"31-byte key", short_key, ProtocolError::bad_message_format},
      {"index above 2^32-1", huge_index, ProtocolError::bad_message_format},
      {"length past the end", overlong, ProtocolError::bad_message_format},
      {"group wire type", bytes({3, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0}),
       ProtocolError::bad_message_format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_normal_message(c.message).error(), c.want);
  }
  // No trailer is cut off here, so the eight zero MAC bytes parse as four varints of field 0. The
  // refusal comes from field 2, which is a varint in this message and not a key.
  EXPECT_EQ(decode_pre_key_message(good).error(), ProtocolError::bad_message_format);  // no keys
  // At 50 bytes, good is shorter than the 1 + 72 a group message needs, so it fails before a field
  // is read.
  EXPECT_EQ(decode_group_message(good).error(), ProtocolError::bad_message_format);
}

}  // namespace
}  // namespace quvo::crypto
