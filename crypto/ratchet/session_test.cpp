// Olm sessions between two of our own accounts: ratchet turns, the bounds on skipped keys,
// replays, messages that fail without changing the session, and pickles.
#include "ratchet/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/account.h"
#include "protocol/base64.h"
#include "protocol/message_codec.h"
#include "random/deterministic_random.h"

namespace quvo::crypto {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text_of(const SecretBytes& b) { return std::string(b.data(), b.data() + b.size()); }

constexpr std::array<uint8_t, kPickleKeyBytes> kKey = {1, 2, 3};

// Pair holds Alice's outbound and Bob's inbound session after Alice's first message.
struct Pair {
  explicit Pair(uint64_t seed = 7) : random(seed) { setup(); }
  DeterministicRandom random;
  Account alice = std::move(*Account::create(random));
  Account bob = std::move(*Account::create(random));
  std::optional<Session> a, b;

  void setup() {
    EXPECT_TRUE(bob.generate_one_time_keys(random, 1).ok());
    a = std::move(
        *alice.create_outbound_session(random, bob.curve25519_key(), bob.one_time_keys()[0].key));
    auto first = a->encrypt(random, bytes_of("first"));
    auto in = bob.create_inbound_session(alice.curve25519_key(), first->body);
    EXPECT_TRUE(in.ok());
    b = std::move(in->session);
  }
  OlmCiphertext send(Session& s, const std::string& text) {
    return std::move(*s.encrypt(random, bytes_of(text)));
  }
  std::optional<std::string> receive(Session& s, const OlmCiphertext& m) {
    auto p = s.decrypt(m.type, m.body);
    return p.ok() ? std::optional<std::string>(text_of(*p)) : std::nullopt;
  }
  Session copy(const Session& s) {
    return std::move(*Session::from_pickle(kKey, *s.pickle(random, kKey)));
  }
};

TEST(OlmSessionTest, ConversationWithRatchetTurns) {
  Pair p;
  EXPECT_EQ(p.a->session_id(), p.b->session_id());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto m1 = p.send(*p.b, "to alice " + std::to_string(round));
    EXPECT_EQ(m1.type, OlmMessageType::normal);
    EXPECT_EQ(p.receive(*p.a, m1), "to alice " + std::to_string(round));
    const auto m2 = p.send(*p.a, "to bob " + std::to_string(round));
    EXPECT_EQ(m2.type, OlmMessageType::normal);  // Alice has heard from Bob
    EXPECT_EQ(p.receive(*p.b, m2), "to bob " + std::to_string(round));
  }
}

TEST(OlmSessionTest, SkippedKeysAreBoundedPerChainAndPerSession) {
  Pair p;
  std::vector<OlmCiphertext> m;  // chain indexes 1..2002 of Alice's first chain
  for (int i = 1; i <= 2002; ++i) m.push_back(p.send(*p.a, "m" + std::to_string(i)));

  // 2000 skipped keys is the most one message may cost; 2001 is refused, leaving the session as
  // it was.
  Session fresh = p.copy(*p.b);
  EXPECT_EQ(fresh.decrypt(m[2001].type, m[2001].body).error(), ProtocolError::too_many_skipped);
  EXPECT_EQ(p.receive(fresh, m[0]), "m1");
  EXPECT_EQ(p.receive(*p.b, m[2000]), "m2001");

  // Only the 40 most recent skipped keys are kept.
  EXPECT_EQ(p.receive(*p.b, m[1999]), "m2000");
  EXPECT_EQ(p.receive(*p.b, m[1960]), "m1961");
  EXPECT_EQ(p.b->decrypt(m[1959].type, m[1959].body).error(), ProtocolError::unknown_message_index);
  EXPECT_FALSE(p.receive(*p.b, m[0]));
}

TEST(OlmSessionTest, HostileIndexFailsAtOnce) {
  Pair p;
  // A normal message claiming chain index 2^32 - 1 on a known chain: refused before any work.
  auto m = p.send(*p.a, "x");
  auto pre = decode_pre_key_message(m.body);
  ASSERT_TRUE(pre.ok());
  std::vector<uint8_t> inner(pre->message.begin(), pre->message.end());
  auto v = decode_normal_message(inner);
  ASSERT_TRUE(v.ok());
  auto forged = encode_normal_message(v->ratchet_key, UINT32_MAX, v->ciphertext);
  EXPECT_EQ(p.b->decrypt(OlmMessageType::normal, forged).error(), ProtocolError::too_many_skipped);
  EXPECT_EQ(p.receive(*p.b, m), "x");
}

TEST(OlmSessionTest, ReplaysAndForgeriesFailWithoutChangingTheSession) {
  Pair p;
  const auto b1 = p.send(*p.b, "one");
  const auto b2 = p.send(*p.b, "two");
  EXPECT_EQ(p.receive(*p.a, b2), "two");
  EXPECT_FALSE(p.receive(*p.a, b2));  // replay of the newest
  EXPECT_EQ(p.receive(*p.a, b1), "one");
  EXPECT_FALSE(p.receive(*p.a, b1));  // replay of a skipped one

  const auto b3 = p.send(*p.b, "three");
  for (size_t at : {size_t{3}, b3.body.size() / 2, b3.body.size() - 1}) {
    SCOPED_TRACE(at);
    OlmCiphertext bad = b3;
    bad.body[at] ^= 0x40;
    EXPECT_FALSE(p.receive(*p.a, bad));
  }
  EXPECT_EQ(p.receive(*p.a, b3), "three");

  // A pre-key message of another session is refused by this one.
  Pair other(8);
  const auto foreign = other.send(*other.a, "foreign");
  EXPECT_FALSE(p.receive(*p.b, foreign));
}

TEST(OlmSessionTest, PickleKeepsTheConversationGoing) {
  Pair p;
  const auto late = p.send(*p.a, "late");
  const auto b1 = p.send(*p.b, "reply");
  Session a2 = p.copy(*p.a), b2 = p.copy(*p.b);
  EXPECT_EQ(a2.session_id(), p.a->session_id());
  EXPECT_EQ(p.receive(a2, b1), "reply");
  EXPECT_EQ(p.receive(b2, late), "late");
  EXPECT_EQ(p.receive(b2, p.send(a2, "after")), "after");
}

TEST(OlmSessionTest, PickleOpensOnlyWithItsKeyAndKind) {
  Pair p;
  const std::string pickle = *p.a->pickle(p.random, kKey);
  std::array<uint8_t, kPickleKeyBytes> other = kKey;
  other[31] ^= 1;
  EXPECT_EQ(Session::from_pickle(other, pickle).error(), ProtocolError::bad_pickle_mac);
  EXPECT_EQ(Account::from_pickle(kKey, pickle).error(), ProtocolError::bad_pickle_mac);
  EXPECT_FALSE(Session::from_pickle(kKey, pickle.substr(0, pickle.size() - 4)).ok());
  EXPECT_EQ(Session::from_pickle(kKey, "not*base64").error(), ProtocolError::bad_base64);
  auto raw = base64_decode(pickle);
  for (size_t at : {size_t{1}, raw->size() / 2, raw->size() - 1}) {
    SCOPED_TRACE(at);
    SecretBytes bad = *raw;
    bad.data()[at] ^= 1;
    EXPECT_EQ(Session::from_pickle(kKey, base64_encode(bad.span())).error(),
              ProtocolError::bad_pickle_mac);
  }
  raw->data()[0] = 9;
  EXPECT_EQ(Session::from_pickle(kKey, base64_encode(raw->span())).error(),
            ProtocolError::bad_pickle_version);
}

}  // namespace
}  // namespace quvo::crypto
