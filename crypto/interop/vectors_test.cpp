// libolm's committed outputs (crypto/test/vectors/olm_libolm.txt) against ours for the same
// random bytes: this keeps the byte-for-byte check when libolm itself is not installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/account.h"
#include "group/group_session.h"
#include "protocol/base64.h"
#include "random/deterministic_random.h"
#include "ratchet/session.h"
#include "test/vector_file.h"

namespace quvo::crypto {
namespace {

using test::VectorBlock;

// A missing field records a failure but still returns an empty string, so the caller runs on and
// its comparisons fail as well. EXPECT is used because gtest's ASSERT macros only work in
// functions that return void.
std::string str(const VectorBlock& b, const std::string& name) {
  const auto v = b.bytes(name);
  EXPECT_TRUE(v.has_value()) << b.where() << ": " << name;
  return v ? std::string(v->begin(), v->end()) : std::string();
}
std::vector<uint8_t> raw(const VectorBlock& b, const std::string& name) {
  const auto v = b.bytes(name);
  EXPECT_TRUE(v.has_value()) << b.where() << ": " << name;
  return v.value_or(std::vector<uint8_t>{});
}
std::vector<uint8_t> unbase64(const std::string& s) {
  auto d = base64_decode(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d ? std::vector<uint8_t>(d->data(), d->data() + d->size()) : std::vector<uint8_t>{};
}
// The span only borrows the string's bytes. A temporary argument, as in
// `a.sign(bytes_of(str(...)))`, lives until the end of that full expression, so such a span must
// not be kept in a variable.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text_of(const SecretBytes& b) { return std::string(b.data(), b.data() + b.size()); }

std::string keys_list(const std::vector<PublishableKey>& keys) {
  std::string out;  // libolm lists newest first
  // The test comes before the decrement, so three keys are visited as 2, 1, 0 and an empty list
  // never enters the loop, although `i` is unsigned.
  for (size_t i = keys.size(); i-- > 0;) {
    if (!out.empty()) out += ',';
    out += key_id_text(keys[i].id) + ':' + base64_encode(keys[i].key);
  }
  return out;
}

Account account_from(const std::vector<uint8_t>& random) {
  ScriptedRandom r(random);
  return std::move(*Account::create(r));
}

std::vector<VectorBlock> blocks(const std::string& kind) {
  const test::VectorFile file = test::read_vector_file("olm_libolm.txt");
  EXPECT_EQ(file.error, "");
  std::vector<VectorBlock> out;
  for (const VectorBlock& b : file.blocks) {
    // `bytes` gives an optional, and an empty one never equals a vector, so a block with no "kind"
    // is skipped rather than reported.
    if (b.bytes("kind") == std::vector<uint8_t>(kind.begin(), kind.end())) out.push_back(b);
  }
  // Without this check a misspelt kind would leave the tests' loops with nothing to run, and they
  // would pass having compared nothing.
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

TEST(LibolmVectorsTest, Accounts) {
  for (const VectorBlock& b : blocks("account")) {
    SCOPED_TRACE(b.where());
    Account a = account_from(raw(b, "account_random"));
    EXPECT_EQ(base64_encode(a.curve25519_key()), str(b, "identity_curve25519"));
    EXPECT_EQ(base64_encode(a.ed25519_key()), str(b, "identity_ed25519"));
    ScriptedRandom otk(raw(b, "otk_random"));
    ASSERT_TRUE(a.generate_one_time_keys(otk, 3).ok());
    EXPECT_EQ(keys_list(a.one_time_keys()), str(b, "one_time_keys"));
    ScriptedRandom fallback(raw(b, "fallback_random"));
    ASSERT_TRUE(a.generate_fallback_key(fallback).ok());
    // The single key is wrapped in a list so that it gets the same "id:key" form as the one-time
    // keys, with no comma.
    EXPECT_EQ(keys_list({*a.fallback_key()}), str(b, "fallback_key"));
    EXPECT_EQ(base64_encode(a.sign(bytes_of(str(b, "message")))), str(b, "signature"));
  }
}

// Replays the conversation with our sessions: each message we make equals libolm's, and each of
// libolm's decrypts on our receiving side.
TEST(LibolmVectorsTest, OlmConversation) {
  for (const VectorBlock& b : blocks("olm")) {
    SCOPED_TRACE(b.where());
    Account alice = account_from(raw(b, "alice_random"));
    Account bob = account_from(raw(b, "bob_random"));
    ScriptedRandom otk(raw(b, "bob_otk_random"));
    ASSERT_TRUE(bob.generate_one_time_keys(otk, 1).ok());
    ScriptedRandom sr(raw(b, "session_random"));
    auto out = alice.create_outbound_session(sr, bob.curve25519_key(), bob.one_time_keys()[0].key);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->session_id(), str(b, "session_id"));
    // Bob's session stays empty until Alice's first message arrives, since it can only be built
    // from that message.
    std::optional<Session> in;
    for (uint64_t i = 0; i < b.number("turns").value_or(0); ++i) {
      const std::string n = "turn" + std::to_string(i) + "_";
      SCOPED_TRACE(n);
      const bool from_alice = str(b, n + "from") == "alice";
      const std::string plaintext = str(b, n + "plaintext");
      const std::string body = str(b, n + "body");
      const auto type = static_cast<OlmMessageType>(b.number(n + "type").value_or(9));
      // Turn 0 has to come from Alice: `in` holds no session before the first turn has created it,
      // so it could not be dereferenced here.
      Session& sender = from_alice ? *out : *in;
      ScriptedRandom er(raw(b, n + "random"));
      auto ours = sender.encrypt(er, bytes_of(plaintext));
      ASSERT_TRUE(ours.ok());
      EXPECT_EQ(ours->type, type);
      EXPECT_EQ(base64_encode(ours->body), body);
      // Creating the inbound session already yields the first plaintext, so this turn ends here
      // and does not go on to `decrypt`.
      if (!in) {
        auto created = bob.create_inbound_session(alice.curve25519_key(), unbase64(body));
        ASSERT_TRUE(created.ok());
        EXPECT_EQ(text_of(created->plaintext), plaintext);
        in = std::move(created->session);
        continue;
      }
      // The receiver is the side that did not send: for a turn from Bob, `*in` encrypts and `*out`
      // decrypts. The input is the recorded body, not `ours->body`, so decryption is checked
      // against libolm's bytes even when the comparison above has failed.
      auto plain = (from_alice ? *in : *out).decrypt(type, unbase64(body));
      ASSERT_TRUE(plain.ok()) << error_reason(plain.error());
      EXPECT_EQ(text_of(*plain), plaintext);
    }
  }
}

TEST(LibolmVectorsTest, MegolmSession) {
  for (const VectorBlock& b : blocks("megolm")) {
    SCOPED_TRACE(b.where());
    ScriptedRandom r(raw(b, "outbound_random"));
    auto out = OutboundGroupSession::create(r);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->session_id(), str(b, "session_id"));
    EXPECT_EQ(base64_encode(out->session_key()), str(b, "session_key"));
    // Built from the recorded key rather than from `out->session_key()`, so the receiving side
    // does not depend on our export being right.
    auto in = InboundGroupSession::from_session_key(unbase64(str(b, "session_key")));
    ASSERT_TRUE(in.ok());
    for (uint64_t i = 0; i < b.number("messages").value_or(0); ++i) {
      const std::string n = "message" + std::to_string(i) + "_";
      const std::string plaintext = str(b, n + "plaintext");
      EXPECT_EQ(base64_encode(out->encrypt(bytes_of(plaintext))), str(b, n + "body"));
      auto plain = in->decrypt(unbase64(str(b, n + "body")));
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(text_of(plain->plaintext), plaintext);
      // Both sessions start at the same point and each pass encrypts once, so message `i` must
      // carry index `i`, counting from 0.
      EXPECT_EQ(plain->message_index, i);
    }
    const auto index = static_cast<uint32_t>(b.number("export_index").value_or(0));
    // The export comes after the loop, so an `export_index` below the message count asks the
    // session for a position it has already decrypted past.
    EXPECT_EQ(base64_encode(*in->export_at(index)), str(b, "export"));
  }
}

}  // namespace
}  // namespace quvo::crypto
