// Megolm: the ratchet's jumps against single steps, decryption bounds and pickles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group/group_ratchet.h"
#include "group/group_session.h"
#include "random/deterministic_random.h"

namespace quvo::crypto {
namespace {

// The span borrows the string's storage, so a temporary argument lasts only to the end of the full
// expression. Pass the result straight to a call and don't keep it.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text_of(const SecretBytes& b) { return std::string(b.data(), b.data() + b.size()); }
std::vector<uint8_t> data_of(const GroupRatchet& r) { return {r.data().begin(), r.data().end()}; }

constexpr std::array<uint8_t, kPickleKeyBytes> kKey = {9, 8, 7};

// The 128 bytes are all distinct, because 7 is odd and the values wrap modulo 256 (byte 37 is 260,
// stored as 4). No two parts of the ratchet start equal, so mixing them up would show.
GroupRatchet seeded_ratchet(uint32_t index) {
  std::array<uint8_t, kGroupRatchetBytes> data;
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  return GroupRatchet(data, index);
}

TEST(GroupRatchetTest, JumpsEqualSingleSteps) {
  struct Case {
    uint32_t from, to;
  };
  // Within R3, across R2 turns, across an R1 turn, from unaligned starts.
  const Case cases[] = {{0, 0},   {0, 1},     {0, 255},         {0, 256},
                        {3, 257}, {250, 520}, {255, 65536 + 3}, {65535, 65537}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    GroupRatchet jump = seeded_ratchet(c.from), step = seeded_ratchet(c.from);
    jump.advance_to(c.to);
    while (step.index() < c.to) step.advance();
    EXPECT_EQ(jump.index(), c.to);
    EXPECT_EQ(data_of(jump), data_of(step));
  }
  // An R0 turn: two different routes to the same index agree.
  GroupRatchet a = seeded_ratchet(0x00fffff0), b = seeded_ratchet(0x00fffff0);
  // Index 0x01000000 lies 16 steps past the start. One route jumps across it in a single call; the
  // other lands exactly on it, then takes five single steps.
  a.advance_to(0x01000005);
  b.advance_to(0x01000000);
  for (int i = 0; i < 5; ++i) b.advance();
  EXPECT_EQ(data_of(a), data_of(b));
}

TEST(GroupSessionTest, DecryptsFromTheSharedIndexOnwardOnly) {
  DeterministicRandom random(1);
  auto out = OutboundGroupSession::create(random);
  ASSERT_TRUE(out.ok());
  std::vector<std::vector<uint8_t>> m;
  // Each encrypt advances the ratchet, so these take indices 0 to 2 and the session key made next
  // carries index 3. m[i] is the message of index i throughout.
  for (int i = 0; i < 3; ++i) m.push_back(out->encrypt(bytes_of("early" + std::to_string(i))));
  auto in = InboundGroupSession::from_session_key(out->session_key());
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->first_known_index(), 3u);
  EXPECT_EQ(in->session_id(), out->session_id());
  for (int i = 3; i < 6; ++i) m.push_back(out->encrypt(bytes_of("m" + std::to_string(i))));

  EXPECT_EQ(in->decrypt(m[1]).error(), ProtocolError::unknown_message_index);
  // Index 5 goes before index 3, so the recipient must then serve an index behind the furthest one
  // it has reached.
  auto p5 = in->decrypt(m[5]);
  ASSERT_TRUE(p5.ok());
  EXPECT_EQ(text_of(p5->plaintext), "m5");
  auto p3 = in->decrypt(m[3]);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3->message_index, 3u);
  EXPECT_FALSE(in->export_at(2).has_value());

  // A message signed by another session's key is refused even with a valid MAC layout.
  auto other = OutboundGroupSession::create(random);
  // The other session is new, so this message has index 0, which is also below the first known
  // index 3. Expecting bad_signature pins that the signature is judged before the index.
  EXPECT_EQ(in->decrypt(other->encrypt(bytes_of("x"))).error(), ProtocolError::bad_signature);
}

TEST(GroupSessionTest, PicklesKeepBothSides) {
  DeterministicRandom random(2);
  auto out = OutboundGroupSession::create(random);
  auto in = InboundGroupSession::from_session_key(out->session_key());
  (void)out->encrypt(bytes_of("zero"));
  const auto one = out->encrypt(bytes_of("one"));
  ASSERT_TRUE(in->decrypt(one).ok());

  auto out2 = OutboundGroupSession::from_pickle(kKey, *out->pickle(random, kKey));
  auto in2 = InboundGroupSession::from_pickle(kKey, *in->pickle(random, kKey));
  ASSERT_TRUE(out2.ok());
  ASSERT_TRUE(in2.ok());
  EXPECT_EQ(out2->message_index(), 2u);
  // Ed25519 signatures are deterministic, so equal session keys mean that index, ratchet and
  // signing key all survived the pickle.
  EXPECT_EQ(out2->session_key(), out->session_key());
  auto two = in2->decrypt(out2->encrypt(bytes_of("two")));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(text_of(two->plaintext), "two");
  EXPECT_EQ(in2->first_known_index(), 0u);
  // The pickle key is the same on both sides, so the kind of session alone must make the MAC fail.
  EXPECT_EQ(OutboundGroupSession::from_pickle(kKey, *in->pickle(random, kKey)).error(),
            ProtocolError::bad_pickle_mac);
}

}  // namespace
}  // namespace quvo::crypto
