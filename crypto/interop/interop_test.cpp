// Our Olm and Megolm against Debian's libolm: the same random inputs must give the same bytes,
// and each side must read what the other wrote, in order and out of order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/account.h"
#include "group/group_session.h"
#include "interop/libolm_peer.h"
#include "protocol/base64.h"
#include "random/deterministic_random.h"
#include "ratchet/session.h"
#include "test/random_bytes.h"

namespace quvo::crypto {
namespace {

using peer::Bytes;
using peer::PeerAccount;
using peer::PeerInboundGroup;
using peer::PeerOutboundGroup;
using peer::PeerSession;

// Runs our Olm and Megolm code beside libolm and compares the results. In the byte-identity tests
// one random buffer goes to the libolm wrapper and, through ScriptedRandom, to our object, so
// keys, signatures and messages can be compared as text. The other tests let one side write and
// the other read, covering late delivery, replays, skipped-key limits, group index jumps and
// damaged input. The helpers translate between libolm's base64 and JSON and our byte and key
// types; bytes_of only borrows its string, which must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const SecretBytes& b) { return std::string(b.data(), b.data() + b.size()); }

// A failed decode is recorded as a test failure and yields an empty vector, so the caller carries
// on without dereferencing a missing result.
std::vector<uint8_t> decoded(const std::string& b64) {
  auto d = base64_decode(b64);
  EXPECT_TRUE(d.has_value()) << b64;
  return d ? std::vector<uint8_t>(d->data(), d->data() + d->size()) : std::vector<uint8_t>{};
}

Curve25519Public key_of(const std::string& b64) {
  Curve25519Public k{};
  const auto d = decoded(b64);
  // The size check keeps the copy inside k; input of another length leaves k zero-filled.
  if (d.size() == k.size()) std::copy(d.begin(), d.end(), k.begin());
  return k;
}

// The scripted source lives only for this call, so the account must draw its random bytes inside
// create(). EXPECT is used because gtest's ASSERT macros need a function that returns void.
Account our_account(const Bytes& random) {
  ScriptedRandom r(random);
  auto a = Account::create(r);
  EXPECT_TRUE(a.ok());
  return std::move(*a);
}

// The result is compared with libolm's output as a whole string, so the order of the two members
// and the lack of spaces both matter.
std::string identity_json(const Account& a) {
  return "{\"curve25519\":\"" + base64_encode(a.curve25519_key()) + "\",\"ed25519\":\"" +
         base64_encode(a.ed25519_key()) + "\"}";
}

// keys_json writes keys as libolm lists them: nested under "curve25519", newest first.
std::string keys_json(const std::vector<PublishableKey>& keys) {
  std::string out = "{\"curve25519\":{";
  // The test on i comes before the decrement, so the unsigned index stops at 0 without wrapping.
  // Three keys are written as 2, 1, 0, with a comma before all but the first written; an empty
  // list gives an empty inner object.
  for (size_t i = keys.size(); i-- > 0;) {
    if (i + 1 < keys.size()) out += ',';
    out += '"' + key_id_text(keys[i].id) + "\":\"" + base64_encode(keys[i].key) + '"';
  }
  return out + "}}";
}

// field extracts the value of `"name":"value"` from libolm's JSON.
std::string field(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":\"");
  if (at == std::string::npos) return {};
  // The text before the value is the name plus four characters: its two quotes, the colon and the
  // value's opening quote. For "curve25519", ten characters long, the value starts 14 past the
  // match.
  const auto start = at + name.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

// first_key is the first one-time key in libolm's {"curve25519":{id:key}} JSON.
std::string first_key(const std::string& json) {
  // The search starts at the inner brace, so the separator found is the one between the first key
  // id and its key.
  const auto colon = json.find("\":\"", json.find("{", 1));
  // The separator is three characters long, and 32 bytes take 43 characters in unpadded base64
  // (256 bits at 6 per character, rounded up).
  return json.substr(colon + 3, 43);
}

TEST(OlmInteropTest, AccountKeysAndSignaturesAreByteIdentical) {
  test::TestRng rng(1);
  // Each one-time key takes 32 random bytes, hence 32 * 5 for five keys. Both sides must also use
  // the buffer in the same order, or the key lists compared below would differ.
  const Bytes account_random = rng.bytes(64), otk_random = rng.bytes(32 * 5),
              fallback_random = rng.bytes(32);
  PeerAccount theirs(account_random);
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  Account ours = our_account(account_random);
  EXPECT_EQ(identity_json(ours), theirs.identity_keys());

  ASSERT_TRUE(theirs.generate_one_time_keys(5, otk_random));
  ScriptedRandom r(otk_random);
  ASSERT_TRUE(ours.generate_one_time_keys(r, 5).ok());
  EXPECT_EQ(keys_json(ours.one_time_keys()), theirs.one_time_keys());

  ASSERT_TRUE(theirs.generate_fallback_key(fallback_random));
  ScriptedRandom fr(fallback_random);
  ASSERT_TRUE(ours.generate_fallback_key(fr).ok());
  // The single fallback key goes through keys_json as a list of one, since libolm prints it in the
  // same nested form.
  EXPECT_EQ(keys_json({*ours.fallback_key()}), theirs.fallback_key());

  for (const std::string& message :
       std::vector<std::string>{"", "a message", std::string(1000, 'x')}) {
    // Ed25519 signatures are deterministic, so two correct signers with the same key give the same
    // bytes. The messages cover the empty input, a short one and one longer than a hash block.
    EXPECT_EQ(base64_encode(ours.sign(bytes_of(message))), theirs.sign(message));
  }
}

// A conversation in which both sides draw the same random bytes: every message must be the
// same bytes from either implementation, and each side decrypts the other's.
TEST(OlmInteropTest, SessionMessagesAreByteIdentical) {
  test::TestRng rng(2);
  const Bytes alice_random = rng.bytes(64), bob_random = rng.bytes(64), otk_random = rng.bytes(32);
  // Alice and Bob each exist twice, once per implementation, built from the same random bytes.
  // Either copy can therefore stand in for the other when messages are exchanged.
  PeerAccount their_alice(alice_random), their_bob(bob_random);
  Account alice = our_account(alice_random), bob = our_account(bob_random);
  ASSERT_TRUE(their_bob.generate_one_time_keys(1, otk_random));
  ScriptedRandom otk_r(otk_random);
  ASSERT_TRUE(bob.generate_one_time_keys(otk_r, 1).ok());

  const std::string bob_identity = field(their_bob.identity_keys(), "curve25519");
  const std::string alice_identity = field(their_alice.identity_keys(), "curve25519");
  const std::string bob_otk = first_key(their_bob.one_time_keys());
  // Both Bobs must have published the same one-time key, because bob_otk is used below for the
  // outbound session of either implementation.
  ASSERT_EQ(bob_otk, base64_encode(bob.one_time_keys()[0].key));

  const Bytes session_random = rng.bytes(64);
  PeerSession their_out;
  ASSERT_TRUE(their_out.create_outbound(their_alice, bob_identity, bob_otk, session_random));
  ScriptedRandom sr(session_random);
  auto our_out = alice.create_outbound_session(sr, key_of(bob_identity), key_of(bob_otk));
  ASSERT_TRUE(our_out.ok());
  EXPECT_EQ(our_out->session_id(), their_out.id());

  // Alice sends two pre-key messages, Bob answers, Alice answers: a full ratchet turn each way.
  std::optional<Session> our_in;
  PeerSession their_in;
  struct Turn {
    bool from_alice;
    std::string plaintext;
  };
  const Turn turns[] = {{true, "hello"},   {true, "still there?"}, {false, "yes"},
                        {false, "two"},    {true, "good"},         {false, std::string(300, 'z')},
                        {true, "last one"}};
  bool bob_has_session = false;
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.plaintext);
    PeerSession& their_sender = t.from_alice ? their_out : their_in;
    // On Bob's turns this dereferences our_in, so the table of turns has to begin with a message
    // from Alice.
    Session& our_sender = t.from_alice ? *our_out : *our_in;
    // The amount is asked before each message because libolm needs random bytes only when the
    // sender starts a new chain. Here "yes", "good", the long message and "last one" each start
    // one; "hello", "still there?" and "two" continue a chain and take none.
    const Bytes random = rng.bytes(their_sender.random_length());
    const peer::PeerMessage theirs = their_sender.encrypt(t.plaintext, random);
    ScriptedRandom er(random);
    auto ours = our_sender.encrypt(er, bytes_of(t.plaintext));
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(static_cast<size_t>(ours->type), theirs.type);
    EXPECT_EQ(base64_encode(ours->body), theirs.body);

    // Only Alice's first message creates Bob's sessions. Her second is still a pre-key message, as
    // she has had no answer yet, but it goes through the ordinary decrypt path below.
    if (t.from_alice && !bob_has_session) {
      ASSERT_EQ(theirs.type, 0u);
      auto created = bob.create_inbound_session(key_of(alice_identity), decoded(theirs.body));
      ASSERT_TRUE(created.ok()) << error_reason(created.error());
      EXPECT_EQ(text_of(created->plaintext), t.plaintext);
      // The key that was used is reported with the new session and removed here by the caller. The
      // wrapper's create_inbound does the same on libolm's side, and the check after the loop
      // relies on this removal.
      bob.remove_one_time_key(created->one_time_key);
      our_in = std::move(created->session);
      ASSERT_TRUE(their_in.create_inbound(their_bob, alice_identity, theirs.body))
          << their_in.error();
      EXPECT_EQ(our_in->session_id(), their_in.id());
      bob_has_session = true;
      // Keep libolm's receiving state in step with ours.
      ASSERT_EQ(their_in.decrypt(0, theirs.body), t.plaintext);
      // Our side already got the plaintext when the session was created. Going on to the decrypt
      // below would present the same message to it a second time.
      continue;
    }
    PeerSession& their_receiver = t.from_alice ? their_in : their_out;
    Session& our_receiver = t.from_alice ? *our_in : *our_out;
    // The messages cross over: our receiver reads the body libolm wrote, and libolm's receiver
    // reads ours.
    auto plain =
        our_receiver.decrypt(static_cast<OlmMessageType>(theirs.type), decoded(theirs.body));
    ASSERT_TRUE(plain.ok()) << error_reason(plain.error());
    EXPECT_EQ(text_of(*plain), t.plaintext);
    EXPECT_EQ(their_receiver.decrypt(theirs.type, base64_encode(ours->body)), t.plaintext);
  }
  EXPECT_TRUE(bob.one_time_keys().empty());
}

// Delivery keeps a sent message so that a test can hand it over later, out of order or twice. The
// body is base64 whichever side wrote it, which lets one type serve both directions.
struct Delivery {
  std::string body;
  size_t type;
  std::string plaintext;
};

// Each implementation sends, the other receives out of order (older messages after newer ones,
// across ratchet turns), and replays are refused on both.
TEST(OlmInteropTest, OutOfOrderDeliveryBothWays) {
  for (bool ours_sends : {true, false}) {
    SCOPED_TRACE(ours_sends ? "ours to libolm" : "libolm to ours");
    test::TestRng rng(ours_sends ? 3 : 4);
    DeterministicRandom our_random(ours_sends ? 30 : 40);
    Account our_account_obj = our_account(rng.bytes(64));
    PeerAccount their_account(rng.bytes(64));
    const std::string our_identity = base64_encode(our_account_obj.curve25519_key());
    const std::string their_identity = field(their_account.identity_keys(), "curve25519");

    // The sender of the first message is "A"; B publishes a fallback key for a change.
    std::optional<Session> ours;
    PeerSession theirs;
    std::vector<Delivery> a_to_b, b_to_a;
    // The lambdas capture by reference and are defined before any session exists. Those that use
    // ours may be called only once it has been set.
    auto our_send = [&](const std::string& text) {
      auto m = ours->encrypt(our_random, bytes_of(text));
      EXPECT_TRUE(m.ok());
      return Delivery{base64_encode(m->body), static_cast<size_t>(m->type), text};
    };
    auto their_send = [&](const std::string& text) {
      auto m = theirs.encrypt(text, rng.bytes(theirs.random_length()));
      return Delivery{m.body, m.type, text};
    };
    auto our_receive = [&](const Delivery& d) {
      auto p = ours->decrypt(static_cast<OlmMessageType>(d.type), decoded(d.body));
      // Any error becomes nullopt, the same result the libolm wrapper gives, so one set of
      // expectations serves both receivers.
      return p.ok() ? std::optional<std::string>(text_of(*p)) : std::nullopt;
    };
    auto their_receive = [&](const Delivery& d) { return theirs.decrypt(d.type, d.body); };

    if (ours_sends) {
      ASSERT_TRUE(their_account.generate_fallback_key(rng.bytes(32)));
      auto s = our_account_obj.create_outbound_session(
          our_random, key_of(their_identity), key_of(first_key(their_account.fallback_key())));
      ASSERT_TRUE(s.ok());
      ours = std::move(*s);
      // All three are written before B has answered, so each is a pre-key message and carries what
      // B needs to create the session.
      for (int i = 0; i < 3; ++i) a_to_b.push_back(our_send("a" + std::to_string(i)));
      // The session is created from the third message, not the first. This leaves a0 and a1 as
      // older messages that must still be readable from skipped keys.
      ASSERT_TRUE(theirs.create_inbound(their_account, our_identity, a_to_b[2].body));
    } else {
      ASSERT_TRUE(our_account_obj.generate_fallback_key(our_random).ok());
      const std::string fallback = base64_encode(our_account_obj.fallback_key()->key);
      ASSERT_TRUE(theirs.create_outbound(their_account, our_identity, fallback, rng.bytes(64)));
      for (int i = 0; i < 3; ++i) a_to_b.push_back(their_send("a" + std::to_string(i)));
      auto created =
          our_account_obj.create_inbound_session(key_of(their_identity), decoded(a_to_b[2].body));
      ASSERT_TRUE(created.ok()) << error_reason(created.error());
      EXPECT_EQ(text_of(created->plaintext), "a2");
      ours = std::move(created->session);
      EXPECT_TRUE(our_account_obj.fallback_key().has_value() ||
                  our_account_obj.one_time_keys().empty());  // fallback keys are never removed
    }
    // From here on the steps are written once in terms of A and B, and these lambdas map the roles
    // to the implementations for the current direction.
    auto a_send = [&](const std::string& t) { return ours_sends ? our_send(t) : their_send(t); };
    auto b_send = [&](const std::string& t) { return ours_sends ? their_send(t) : our_send(t); };
    auto b_receive = [&](const Delivery& d) {
      return ours_sends ? their_receive(d) : our_receive(d);
    };
    auto a_receive = [&](const Delivery& d) {
      return ours_sends ? our_receive(d) : their_receive(d);
    };

    // In the other direction our create_inbound_session has already returned "a2". Creating a
    // libolm session does not decrypt, so that step is done here to bring B to the same point.
    if (ours_sends) {
      EXPECT_EQ(b_receive(a_to_b[2]), "a2");  // libolm decrypts after creating
    }
    EXPECT_EQ(b_receive(a_to_b[0]), "a0");
    // B answers twice; A reads them in reverse; then A sends across the new chain, B reads late.
    b_to_a.push_back(b_send("b0"));
    b_to_a.push_back(b_send("b1"));
    EXPECT_EQ(a_receive(b_to_a[1]), "b1");
    EXPECT_EQ(a_receive(b_to_a[0]), "b0");
    // A has now read B's answers, so these five messages belong to a new chain, in which a3 has
    // index 0 and a7 index 4.
    for (int i = 3; i < 8; ++i) a_to_b.push_back(a_send("a" + std::to_string(i)));
    // Having heard from B, A no longer sends pre-key messages, so the type changes from 0 to 1.
    EXPECT_EQ(a_to_b[3].type, 1u);
    // Reading a7 first makes B step over a3 to a6 and keep their four keys, while the key of a1
    // from the earlier chain must survive the change.
    EXPECT_EQ(b_receive(a_to_b[7]), "a7");
    EXPECT_EQ(b_receive(a_to_b[1]), "a1");  // from the first chain, still kept as skipped
    EXPECT_EQ(b_receive(a_to_b[4]), "a4");
    EXPECT_EQ(b_receive(a_to_b[5]), "a5");
    // Replays fail on both implementations.
    EXPECT_EQ(b_receive(a_to_b[7]), std::nullopt);
    EXPECT_EQ(a_receive(b_to_a[1]), std::nullopt);
    // These two come after the refused replays on purpose: a failed decrypt must leave the
    // remaining skipped keys usable.
    EXPECT_EQ(b_receive(a_to_b[3]), "a3");
    EXPECT_EQ(b_receive(a_to_b[6]), "a6");
  }
}

TEST(OlmInteropTest, MatchesPreKeyAgreesWithLibolm) {
  test::TestRng rng(5);
  DeterministicRandom our_random(50);
  PeerAccount their_alice(rng.bytes(64));
  Account bob = our_account(rng.bytes(64));
  ASSERT_TRUE(bob.generate_one_time_keys(our_random, 2).ok());
  const std::string alice_identity = field(their_alice.identity_keys(), "curve25519");
  const std::string bob_identity = base64_encode(bob.curve25519_key());
  // The two sessions come from the same Alice but use different one-time keys of Bob, so only the
  // session itself tells their pre-key messages apart.
  PeerSession s1, s2;
  ASSERT_TRUE(s1.create_outbound(their_alice, bob_identity,
                                 base64_encode(bob.one_time_keys()[0].key), rng.bytes(64)));
  ASSERT_TRUE(s2.create_outbound(their_alice, bob_identity,
                                 base64_encode(bob.one_time_keys()[1].key), rng.bytes(64)));
  const auto m1 = s1.encrypt("one", rng.bytes(s1.random_length()));
  const auto m1b = s1.encrypt("one again", rng.bytes(s1.random_length()));
  const auto m2 = s2.encrypt("two", rng.bytes(s2.random_length()));
  auto created = bob.create_inbound_session(key_of(alice_identity), decoded(m1.body));
  ASSERT_TRUE(created.ok());
  const Curve25519Public alice_key = key_of(alice_identity);
  const Curve25519Public other_key = bob.curve25519_key();
  // A later pre-key message of the same session has to match as well, not just the one that
  // created it.
  EXPECT_TRUE(created->session.matches_pre_key(&alice_key, decoded(m1b.body)));
  // A null identity key leaves out the check of who sent the message.
  EXPECT_TRUE(created->session.matches_pre_key(nullptr, decoded(m1.body)));
  // The sender is right, but the message belongs to the second session.
  EXPECT_FALSE(created->session.matches_pre_key(&alice_key, decoded(m2.body)));
  // The other key is Bob's own identity, a well-formed key that is not the sender's.
  EXPECT_FALSE(created->session.matches_pre_key(&other_key, decoded(m1.body)));
  // The creating call used up m1, so m1b is the one left to read. That it still decrypts shows
  // that matching does not consume a message key.
  auto plain = created->session.decrypt(OlmMessageType::pre_key, decoded(m1b.body));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(text_of(*plain), "one again");
}

// Both implementations draw the skipped-key line at the same place: a message 2000 keys ahead
// of the chain decrypts, 2001 ahead fails, and only the 40 newest skipped keys are kept.
TEST(OlmInteropTest, SkippedKeyLimitsMatchLibolm) {
  test::TestRng rng(9);
  DeterministicRandom our_random(90);
  for (bool ours_receives : {true, false}) {
    SCOPED_TRACE(ours_receives ? "ours receives" : "libolm receives");
    Account our_acct = our_account(rng.bytes(64));
    PeerAccount their_acct(rng.bytes(64));
    const std::string our_identity = base64_encode(our_acct.curve25519_key());
    const std::string their_identity = field(their_acct.identity_keys(), "curve25519");
    std::vector<Delivery> sent;
    std::optional<Session> our_session;
    PeerSession their_session;
    if (ours_receives) {
      ASSERT_TRUE(our_acct.generate_one_time_keys(our_random, 1).ok());
      ASSERT_TRUE(their_session.create_outbound(
          their_acct, our_identity, base64_encode(our_acct.one_time_keys()[0].key), rng.bytes(64)));
      // The receiver does not answer, so all 2043 messages lie in one chain and sent[i] is the
      // message with chain index i.
      for (int i = 0; i <= 2042; ++i) {
        auto m = their_session.encrypt("m" + std::to_string(i),
                                       rng.bytes(their_session.random_length()));
        sent.push_back({m.body, m.type, "m" + std::to_string(i)});
      }
      // Creating the session also decrypts m0 on our side; the libolm branch decrypts it in a
      // separate call. Both receivers then start the checks from the same chain index.
      auto created = our_acct.create_inbound_session(key_of(their_identity), decoded(sent[0].body));
      ASSERT_TRUE(created.ok());
      our_session = std::move(created->session);
    } else {
      ASSERT_TRUE(their_acct.generate_one_time_keys(1, rng.bytes(32)));
      auto s = our_acct.create_outbound_session(our_random, key_of(their_identity),
                                                key_of(first_key(their_acct.one_time_keys())));
      ASSERT_TRUE(s.ok());
      for (int i = 0; i <= 2042; ++i) {
        auto m = s->encrypt(our_random, bytes_of("m" + std::to_string(i)));
        sent.push_back(
            {base64_encode(m->body), static_cast<size_t>(m->type), "m" + std::to_string(i)});
      }
      ASSERT_TRUE(their_session.create_inbound(their_acct, our_identity, sent[0].body));
      ASSERT_EQ(their_session.decrypt(sent[0].type, sent[0].body), "m0");
    }
    auto receive = [&](int i) -> std::optional<std::string> {
      const Delivery& d = sent[static_cast<size_t>(i)];
      if (!ours_receives) return their_session.decrypt(d.type, d.body);
      auto p = our_session->decrypt(static_cast<OlmMessageType>(d.type), decoded(d.body));
      return p.ok() ? std::optional<std::string>(text_of(*p)) : std::nullopt;
    };
    // The receiving chain stands at index 1.
    EXPECT_EQ(receive(2002), std::nullopt);  // 2001 keys ahead
    EXPECT_EQ(receive(2001), "m2001");       // 2000 keys ahead; keeps the keys of 1961..2000
    // This is the 41st newest skipped key, just outside the 40 that are kept. The next two lines
    // read both ends of the kept range.
    EXPECT_EQ(receive(1960), std::nullopt);
    EXPECT_EQ(receive(1961), "m1961");
    EXPECT_EQ(receive(2000), "m2000");
    EXPECT_EQ(receive(2001), std::nullopt);  // a replay
    // The chain stands at 2002 now, so this skips exactly 40 keys, 2002 to 2041. It also shows
    // that the session still works after the refusals above.
    EXPECT_EQ(receive(2042), "m2042");
  }
}

TEST(MegolmInteropTest, SessionKeysAndMessagesAreByteIdentical) {
  test::TestRng rng(6);
  // A group session takes 160 random bytes: 128 for the four 32-byte ratchet parts and 32 for the
  // Ed25519 signing key.
  const Bytes random = rng.bytes(160);
  PeerOutboundGroup theirs(random);
  ASSERT_TRUE(theirs.ok());
  ScriptedRandom r(random);
  auto ours = OutboundGroupSession::create(r);
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(ours->session_id(), theirs.id());
  EXPECT_EQ(base64_encode(ours->session_key()), theirs.session_key());
  for (int i = 0; i < 5; ++i) {
    const std::string text = "group message " + std::to_string(i);
    // Group encryption takes no fresh random bytes, so equal output here depends only on both
    // ratchets having started and advanced alike.
    EXPECT_EQ(base64_encode(ours->encrypt(bytes_of(text))), theirs.encrypt(text));
  }
  // The session key carries the ratchet at its current index, so comparing it again checks the
  // state after five messages, not the starting state compared above.
  EXPECT_EQ(base64_encode(ours->session_key()), theirs.session_key());
}

// Messages at large index jumps (each ratchet part turning over) and exports, both ways.
TEST(MegolmInteropTest, DecryptsAcrossIndexJumpsAndExportsBothWays) {
  test::TestRng rng(7);
  DeterministicRandom our_random(70);
  auto ours = OutboundGroupSession::create(our_random);
  ASSERT_TRUE(ours.ok());
  // The key is saved at index 0, before anything is encrypted, so that a second reader can be made
  // from it once the sender has moved on.
  const std::vector<uint8_t> our_sessions_key = ours->session_key();
  PeerOutboundGroup theirs(rng.bytes(160));

  PeerInboundGroup their_reader;
  ASSERT_TRUE(their_reader.init(base64_encode(ours->session_key())));
  EXPECT_EQ(their_reader.id(), ours->session_id());
  auto our_reader = InboundGroupSession::from_session_key(decoded(theirs.session_key()));
  ASSERT_TRUE(our_reader.ok());
  EXPECT_EQ(our_reader->session_id(), theirs.id());

  // Jumps: within R3, across an R2 turn (256) and across several.
  const uint32_t targets[] = {0, 1, 5, 255, 256, 300, 1000, 1001};
  std::vector<std::string> their_messages;
  uint32_t sent = 0;
  for (uint32_t target : targets) {
    SCOPED_TRACE(target);
    std::vector<uint8_t> mine;
    std::string their_msg;
    // Every index up to the target is encrypted, but only the last message is delivered, which
    // forces the reader to jump. For target 5, messages 2 to 5 are written and only 5 is read. The
    // targets must keep rising, or the loop would not run and there would be nothing to deliver.
    while (sent <= target) {
      const std::string text = "m" + std::to_string(sent);
      mine = ours->encrypt(bytes_of(text));
      their_msg = theirs.encrypt(text);
      ++sent;
    }
    const auto got = their_reader.decrypt(base64_encode(mine));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, "m" + std::to_string(target));
    EXPECT_EQ(got->second, target);
    auto plain = our_reader->decrypt(decoded(their_msg));
    ASSERT_TRUE(plain.ok()) << error_reason(plain.error());
    EXPECT_EQ(text_of(plain->plaintext), "m" + std::to_string(target));
    EXPECT_EQ(plain->message_index, target);
    // Entry k holds the message at index targets[k]; the numeric subscripts further down rely on
    // this.
    their_messages.push_back(their_msg);
  }
  // Older messages still open after newer ones.
  auto again = our_reader->decrypt(decoded(their_messages[1]));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->message_index, 1u);

  // Exports: the same session exported by both at a later index gives the same bytes, and
  // each side imports the other's export.
  auto our_copy = InboundGroupSession::from_session_key(decoded(base64_encode(our_sessions_key)));
  ASSERT_TRUE(our_copy.ok());
  auto our_export = our_copy->export_at(300);
  ASSERT_TRUE(our_export.has_value());
  // One reader has decrypted nothing and the other has read up to 1001, yet the exports must
  // agree: the result depends on the index asked for, not on how far a reader has gone.
  EXPECT_EQ(base64_encode(*our_export), their_reader.export_at(300));

  auto libolm_export = our_reader->export_at(300);
  ASSERT_TRUE(libolm_export.has_value());
  PeerInboundGroup their_import;
  ASSERT_TRUE(their_import.import(base64_encode(*libolm_export)));
  const auto got = their_import.decrypt(their_messages[5]);  // index 300
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, 300u);
  // An imported session starts at its export index, and earlier keys cannot be derived from it.
  EXPECT_FALSE(their_import.decrypt(their_messages[4]).has_value());  // 256 is below 300

  const auto their_export = their_reader.export_at(1000);
  ASSERT_TRUE(their_export.has_value());
  auto our_import = InboundGroupSession::import_session(decoded(*their_export));
  ASSERT_TRUE(our_import.ok());
  EXPECT_EQ(our_import->first_known_index(), 1000u);
  // The export is of our own session read by libolm, so after the round trip it must still carry
  // the id of the original sender.
  EXPECT_EQ(our_import->session_id(), ours->session_id());
}

TEST(MegolmInteropTest, TamperedMessagesAndKeysAreRefused) {
  test::TestRng rng(8);
  PeerOutboundGroup theirs(rng.bytes(160));
  const std::string key = theirs.session_key();
  std::vector<uint8_t> message = decoded(theirs.encrypt("payload"));
  auto reader = InboundGroupSession::from_session_key(decoded(key));
  ASSERT_TRUE(reader.ok());

  std::vector<uint8_t> bad_sig = message;
  // The signature is the last part of a group message, so flipping its final byte leaves the body
  // and the MAC intact and only the signature check can fail.
  bad_sig.back() ^= 1;
  EXPECT_EQ(reader->decrypt(bad_sig).error(), ProtocolError::bad_signature);
  std::vector<uint8_t> bad_body = message;
  bad_body[5] ^= 1;
  // Only failure is checked, as a changed byte in the body can be caught at more than one stage.
  EXPECT_FALSE(reader->decrypt(bad_body).ok());
  // The untouched message is read last, which shows that the two refused ones did not upset the
  // reader.
  EXPECT_TRUE(reader->decrypt(message).ok());

  std::vector<uint8_t> bad_key = decoded(key);
  // Byte 10 lies in the ratchet data, after the version byte and the four-byte index. The session
  // key is signed as a whole, so the change shows up as a bad signature.
  bad_key[10] ^= 1;
  EXPECT_EQ(InboundGroupSession::from_session_key(bad_key).error(), ProtocolError::bad_signature);
}

}  // namespace
}  // namespace quvo::crypto
