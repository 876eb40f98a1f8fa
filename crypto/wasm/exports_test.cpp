// The C interface as the page sees it: error texts, JSON shapes and the key publication cycle.
#include "wasm/exports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the C interface with std::string values: u8 lends a string's bytes to a call, and result
// copies out what that call left in the shared buffer. Each test therefore reads the result right
// after the call it belongs to, before another one overwrites it. A pointer from u8 is valid only
// while its string lives and stays unmodified. The tests build real accounts and sessions, then
// check return codes together with the exact texts, since callers see both.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string result() {
  return std::string(reinterpret_cast<const char*>(quvo_result_ptr()), quvo_result_len());
}

// Exactly the 32 bytes that the pickle functions demand.
const std::string kKey(32, 'k');

// count_keys counts the entries of a {"id":"key",...} object.
size_t count_keys(const std::string& json) {
  size_t n = 0;
  // Looks for the quote-colon-quote between an id and its key, which occurs once per entry:
  // {"a":"x","b":"y"} gives 2 and {} gives 0.
  for (size_t at = json.find("\":\""); at != std::string::npos; at = json.find("\":\"", at + 1))
    ++n;
  return n;
}

TEST(CryptoExportsTest, PickleKeyMustBe32Bytes) {
  Account* a = quvo_account_create();
  ASSERT_NE(a, nullptr);
  // Covers the empty key and the lengths one below and one above the valid 32.
  for (size_t len : {size_t{0}, size_t{31}, size_t{33}}) {
    SCOPED_TRACE(len);
    const std::string key(len, 'k');
    const std::string want = "pickle key must be exactly 32 bytes, got " + std::to_string(len);
    EXPECT_EQ(quvo_account_pickle(a, u8(key), key.size()), 1);
    EXPECT_EQ(result(), want);
    // The one-byte input is no real pickle, yet the key length is what gets reported, so that
    // check has to come before the pickle is examined.
    EXPECT_EQ(quvo_account_from_pickle(u8(key), 1, u8(key), key.size()), nullptr);
    EXPECT_EQ(result(), want);
    EXPECT_EQ(quvo_session_from_pickle(u8(key), 1, u8(key), key.size()), nullptr);
    EXPECT_EQ(result(), want);
    EXPECT_EQ(quvo_inbound_group_from_pickle(u8(key), 1, u8(key), key.size()), nullptr);
    EXPECT_EQ(result(), want);
  }
  // No key at all: refused before anything looks at the key's memory.
  EXPECT_EQ(quvo_account_pickle(a, nullptr, 0), 1);
  EXPECT_EQ(result(), "pickle key must be exactly 32 bytes, got 0");
  EXPECT_EQ(quvo_outbound_group_from_pickle(u8(kKey), 1, nullptr, 0), nullptr);
  EXPECT_EQ(result(), "pickle key must be exactly 32 bytes, got 0");
  ASSERT_EQ(quvo_account_pickle(a, u8(kKey), kKey.size()), 0);
  // Kept as a copy because the failing calls below replace the buffer with their error texts.
  const std::string pickle = result();
  std::string other = kKey;
  // A single changed byte keeps the length valid, so the refusal must come from opening the pickle
  // rather than from the length check.
  other[0] = 'x';
  EXPECT_EQ(quvo_account_from_pickle(u8(pickle), pickle.size(), u8(other), other.size()), nullptr);
  EXPECT_EQ(result(), "failed to unpickle Account: wrong pickle key or damaged pickle");
  // Right key, wrong kind of object: an Account pickle must not open as a group session. The text
  // is the same as for a wrong key, so callers cannot tell the two causes apart.
  EXPECT_EQ(quvo_outbound_group_from_pickle(u8(pickle), pickle.size(), u8(kKey), kKey.size()),
            nullptr);
  EXPECT_EQ(result(),
            "failed to unpickle OutboundGroupSession: wrong pickle key or damaged pickle");
  // The restored account is a separate object with the same identity keys, so both need freeing.
  Account* b = quvo_account_from_pickle(u8(pickle), pickle.size(), u8(kKey), kKey.size());
  ASSERT_NE(b, nullptr);
  quvo_account_identity_keys(a);
  const std::string keys = result();
  quvo_account_identity_keys(b);
  EXPECT_EQ(result(), keys);
  quvo_account_free(a);
  quvo_account_free(b);
}

TEST(CryptoExportsTest, OneTimeAndFallbackKeyCycle) {
  Account* a = quvo_account_create();
  EXPECT_EQ(quvo_account_max_one_time_keys(), 50u);
  ASSERT_EQ(quvo_account_generate_one_time_keys(a, 50), 0);
  quvo_account_one_time_keys(a);
  EXPECT_EQ(count_keys(result()), 50u);
  // rfind with position 0 can match only at the start, making this a prefix test. It pins the
  // first id and the JSON shape on which OlmPair's offsets depend.
  EXPECT_EQ(result().rfind("{\"AAAAAQ\":\"", 0), 0u);
  quvo_account_fallback_key(a);
  EXPECT_EQ(result(), "{}");
  ASSERT_EQ(quvo_account_generate_fallback_key(a), 0);
  quvo_account_fallback_key(a);
  EXPECT_EQ(count_keys(result()), 1u);
  // One call covers both kinds of key: the one-time and the fallback listing each turn to {}
  // afterwards.
  quvo_account_mark_keys_as_published(a);
  quvo_account_one_time_keys(a);
  EXPECT_EQ(result(), "{}");
  quvo_account_fallback_key(a);
  EXPECT_EQ(result(), "{}");
  quvo_account_free(a);
}

// Sets up two accounts and an outbound session from alice to bob, and frees all three at scope
// exit. The accounts are created by the member initializers, so they exist before the constructor
// body asks for their keys.
struct OlmPair {
  Account* alice = quvo_account_create();
  Account* bob = quvo_account_create();
  Session* out = nullptr;
  std::string alice_key, bob_key, bob_otk;

  OlmPair() {
    quvo_account_identity_keys(alice);
    // The prefix {"curve25519":" is 15 characters long, and 43 characters are a 32-byte key in
    // unpadded base64.
    alice_key = result().substr(15, 43);
    quvo_account_identity_keys(bob);
    bob_key = result().substr(15, 43);
    (void)quvo_account_generate_one_time_keys(bob, 1);
    quvo_account_one_time_keys(bob);
    // Here the prefix is {"AAAAAQ":" with 11 characters. Another id length would shift the key.
    bob_otk = result().substr(11, 43);
    // Stays the last call in the constructor, so that after a failure result() still holds the
    // reason and a test can print it.
    out = quvo_account_create_outbound_session(alice, u8(bob_key), bob_key.size(), u8(bob_otk),
                                               bob_otk.size());
  }
  ~OlmPair() {
    quvo_session_free(out);
    quvo_account_free(alice);
    quvo_account_free(bob);
  }
};

TEST(CryptoExportsTest, SessionErrorTexts) {
  OlmPair p;
  ASSERT_NE(p.out, nullptr) << result();
  struct Case {
    std::string identity, otk, want;
  };
  // Each row gets one step further: not base64, then 40 characters that decode to only 30 bytes,
  // and finally a key of the right length that session creation itself turns down.
  const Case cases[] = {
      {"not base64!", p.bob_otk, "identity key: invalid base64"},
      {p.bob_key.substr(0, 40), p.bob_otk, "identity key: bad key length"},
      {p.bob_key, "", "one-time key: bad key length"},
      {p.bob_key, std::string(43, 'A'), "failed to create outbound session: unusable key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quvo_account_create_outbound_session(p.alice, u8(c.identity), c.identity.size(),
                                                   u8(c.otk), c.otk.size()),
              nullptr);
    EXPECT_EQ(result(), c.want);
  }

  const std::string text = "hello";
  // The 0 is the message type: alice has received no reply yet, so her session still sends pre-key
  // messages.
  ASSERT_EQ(quvo_session_encrypt(p.out, u8(text), text.size()), 0);
  const std::string pre_key = result();
  EXPECT_EQ(quvo_account_create_inbound_session(p.bob, u8(p.alice_key), p.alice_key.size(), 1,
                                                u8(pre_key), pre_key.size()),
            nullptr);
  EXPECT_EQ(result(),
            "inbound sessions can only be created from pre-key messages (type 0), got type 1");
  // Bob's own key is passed as the sender's, while the message carries alice's. This failure must
  // leave the one-time key in place, because the same message has to succeed further down.
  EXPECT_EQ(quvo_account_create_inbound_session(p.bob, u8(p.bob_key), p.bob_key.size(), 0,
                                                u8(pre_key), pre_key.size()),
            nullptr);
  EXPECT_EQ(result(), "failed to create inbound session: sender identity key does not match");
  EXPECT_EQ(quvo_session_matches_pre_key(p.out, u8(p.alice_key), p.alice_key.size(), 0, u8(pre_key),
                                         pre_key.size()),
            1);

  Session* in = quvo_account_create_inbound_session(p.bob, u8(p.alice_key), p.alice_key.size(), 0,
                                                    u8(pre_key), pre_key.size());
  ASSERT_NE(in, nullptr) << result();
  // Creating the inbound session also decrypts the message that started it, so no separate decrypt
  // call follows.
  EXPECT_EQ(result(), "hello");
  quvo_account_one_time_keys(p.bob);
  EXPECT_EQ(result(), "{}");  // the used key is gone, though it was never marked published

  const std::string bad_utf8 = "\xff\xfe";
  // Here 1 means a normal message and not an error, as this session began by receiving one.
  // Encryption takes arbitrary bytes; the UTF-8 rule applies on decryption.
  ASSERT_EQ(quvo_session_encrypt(in, u8(bad_utf8), bad_utf8.size()), 1);
  std::string reply = result();
  std::string tampered = reply;
  // Changes the second-to-last character because the last one of unpadded base64 may carry only a
  // few used bits. Choosing between A and B guarantees a real change.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  // The order matters, as all rows run against the same session. The tampered copy must come
  // before the genuine reply, whose decryption uses up the message key even though its plaintext
  // is then refused.
  const struct {
    uint32_t type;
    std::string body, want;
  } decrypts[] = {
      {1, "@@@", "invalid Olm message base64"},
      {1, "AAAA", "invalid Olm message"},
      {2, reply, "invalid Olm message"},
      {1, tampered, "Olm decryption failed"},
      {1, reply, "plaintext is not valid UTF-8"},
      {1, reply, "Olm decryption failed"},  // a replay, after the last one authenticated
  };
  for (const auto& c : decrypts) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quvo_session_decrypt(p.out, c.type, u8(c.body), c.body.size()), 1);
    EXPECT_EQ(result(), c.want);
  }
  quvo_session_free(in);
}

TEST(CryptoExportsTest, GroupErrorTexts) {
  OutboundGroupSession* out = quvo_outbound_group_create();
  quvo_outbound_group_session_key(out);
  std::string key = result();
  EXPECT_EQ(key.size(), 306u);
  InboundGroupSession* in = quvo_inbound_group_create(u8(key), key.size());
  ASSERT_NE(in, nullptr);
  std::string bad_key = key;
  // The altered key still parses, so it is the signature check that catches it.
  bad_key[100] = bad_key[100] == 'A' ? 'B' : 'A';
  EXPECT_EQ(quvo_inbound_group_create(u8(bad_key), bad_key.size()), nullptr);
  EXPECT_EQ(result(), "invalid session key: bad signature");
  EXPECT_EQ(quvo_inbound_group_create(u8(key), 10), nullptr);
  EXPECT_EQ(result().rfind("invalid session key", 0), 0u);
  // A session key and an exported key are different formats, and import takes only the latter.
  EXPECT_EQ(quvo_inbound_group_import(u8(key), key.size()), nullptr);
  EXPECT_EQ(result(), "invalid exported session key: malformed session key");

  const std::string text = "group";
  quvo_outbound_group_encrypt(out, u8(text), text.size());
  std::string message = result();
  std::string tampered = message;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // Starts at a value the first message cannot have, so the 0 checked below proves that decryption
  // wrote the index.
  uint32_t index = 99;
  EXPECT_EQ(quvo_inbound_group_decrypt(in, u8(std::string("!!")), 2, &index), 1);
  EXPECT_EQ(result(), "invalid Megolm message");
  EXPECT_EQ(quvo_inbound_group_decrypt(in, u8(std::string("AAAA")), 4, &index), 1);
  EXPECT_EQ(result(), "invalid Megolm message");
  // The change leaves the message readable as a Megolm message, which gives a different text from
  // the two malformed inputs above.
  EXPECT_EQ(quvo_inbound_group_decrypt(in, u8(tampered), tampered.size(), &index), 1);
  EXPECT_EQ(result(), "Megolm decryption failed");
  // Succeeds after three failed attempts, so a rejected message must not disturb the session.
  ASSERT_EQ(quvo_inbound_group_decrypt(in, u8(message), message.size(), &index), 0);
  EXPECT_EQ(result(), "group");
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(quvo_inbound_group_export_at(in, 0), 0);
  quvo_inbound_group_free(in);
  quvo_outbound_group_free(out);
}

TEST(CryptoExportsTest, VerifyEd25519NeverFails) {
  Account* a = quvo_account_create();
  quvo_account_identity_keys(a);
  // Skips the 7 letters of the name and the 3 characters between it and the key, hence 10.
  const std::string key = result().substr(result().find("ed25519") + 10, 43);
  const std::string message = "signed text";
  quvo_account_sign(a, u8(message), message.size());
  const std::string sig = result();
  auto verify = [](const std::string& k, const std::string& m, const std::string& s) {
    return quvo_verify_ed25519(u8(k), k.size(), u8(m), m.size(), u8(s), s.size());
  };
  EXPECT_EQ(verify(key, message, sig), 1);
  EXPECT_EQ(verify(key, message + "!", sig), 0);
  EXPECT_EQ(verify("junk", message, sig), 0);
  EXPECT_EQ(verify(key, message, "junk"), 0);
  // 80 base64 characters give 60 bytes, short of the 64 an Ed25519 signature has.
  EXPECT_EQ(verify(key, message, sig.substr(0, 80)), 0);
  EXPECT_EQ(verify(std::string(43, '/'), message, sig), 0);
  EXPECT_EQ(verify(key, message, std::string(86, '/')), 0);  // S far above the group order
  quvo_account_free(a);
}

TEST(CryptoExportsTest, Argon2idLimits) {
  const std::string password = "password", salt = "saltsalt";
  struct Case {
    uint32_t m, t, p, len;
    const char* want;
  };
  // Most rows break one limit and keep the rest valid; 1048577 KiB is one more than 1 GiB. The row
  // with 4000000000 fits in uint32_t, but its size in bytes does not. The last row passes the
  // range check and fails on the per-lane minimum: 2 lanes need 16 KiB, and it offers 15.
  const Case cases[] = {
      {64, 17, 1, 32, "argon2id: parameters out of range"},
      {64, 1, 5, 32, "argon2id: parameters out of range"},
      {64, 1, 1, 15, "argon2id: parameters out of range"},
      {64, 1, 1, 65, "argon2id: parameters out of range"},
      {1048577, 1, 1, 32, "argon2id: parameters out of range"},
      {64, 0, 1, 32, "argon2id: parameters out of range"},
      {64, 1, 0, 32, "argon2id: parameters out of range"},
      {4000000000u, 1, 1, 4000000000u, "argon2id: parameters out of range"},
      {15, 1, 2, 32, "argon2id: memory cost is too small (at least 8 KiB per lane)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "/" + std::to_string(c.t) + "/" + std::to_string(c.p) + "/" +
                 std::to_string(c.len));
    EXPECT_EQ(
        quvo_argon2id(u8(password), password.size(), u8(salt), salt.size(), c.m, c.t, c.p, c.len),
        1);
    EXPECT_EQ(result(), c.want);
  }
  // Passes the same salt with a length of 7, one below the minimum, and otherwise acceptable
  // parameters.
  EXPECT_EQ(quvo_argon2id(u8(password), password.size(), u8(salt), 7, 64, 1, 1, 32), 1);
  EXPECT_EQ(result(), "argon2id: salt is too short (at least 8 bytes)");
  ASSERT_EQ(quvo_argon2id(u8(password), password.size(), u8(salt), salt.size(), 64, 2, 1, 16), 0);
  // The hash is returned as raw bytes, so the result length equals the requested 16.
  EXPECT_EQ(quvo_result_len(), 16u);
}

}  // namespace
