// One-time and fallback keys: publication, retention and use.
#include "account/account.h"

#include <gtest/gtest.h>

#include <string>

#include "random/deterministic_random.h"

namespace quvo::crypto {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr std::array<uint8_t, kPickleKeyBytes> kKey = {4, 5, 6};

// The member order matters: random is declared first, so it is constructed before account, whose
// initialiser draws from it. Different seeds give the peers different keys.
struct Peer {
  DeterministicRandom random;
  Account account;
  explicit Peer(uint64_t seed) : random(seed), account(std::move(*Account::create(random))) {}

  // first_message is the first message of a new session from this peer to `bob` with `key`.
  std::vector<uint8_t> first_message(const Account& bob, const Curve25519Public& key) {
    // Each call starts a new session, so the result is a pre-key message each time.
    auto s = account.create_outbound_session(random, bob.curve25519_key(), key);
    return std::move(s->encrypt(random, bytes_of("hi"))->body);
  }
};

TEST(AccountTest, PublicationCycle) {
  Peer bob(1);
  EXPECT_TRUE(bob.account.one_time_keys().empty());
  EXPECT_FALSE(bob.account.fallback_key().has_value());
  ASSERT_TRUE(bob.account.generate_one_time_keys(bob.random, kMaxOneTimeKeys).ok());
  ASSERT_TRUE(bob.account.generate_fallback_key(bob.random).ok());
  EXPECT_EQ(bob.account.one_time_keys().size(), 50u);
  EXPECT_TRUE(bob.account.fallback_key().has_value());
  EXPECT_EQ(key_id_text(bob.account.one_time_keys()[0].id), "AAAAAQ");
  // The fifty one-time keys took ids 1 to 50, so the fallback key gets 51, the bytes 00 00 00 33.
  EXPECT_EQ(key_id_text(bob.account.fallback_key()->id), "AAAAMw");  // ids are shared: 51
  bob.account.mark_keys_as_published();
  EXPECT_TRUE(bob.account.one_time_keys().empty());
  EXPECT_FALSE(bob.account.fallback_key().has_value());
}

// Every unused key stays usable, however many were made, until a session uses it.
TEST(AccountTest, KeepsUnusedKeysAndRemovesUsedOnes) {
  Peer bob(2), alice(3);
  ASSERT_TRUE(bob.account.generate_one_time_keys(bob.random, 50).ok());
  // Read before the keys are marked, because one_time_keys no longer lists them afterwards.
  const Curve25519Public oldest = bob.account.one_time_keys()[0].key;
  bob.account.mark_keys_as_published();
  // The account now holds 110 keys, 50 published and 60 not, which is more than kMaxOneTimeKeys.
  ASSERT_TRUE(bob.account.generate_one_time_keys(bob.random, 60).ok());
  auto restored = Account::from_pickle(kKey, *bob.account.pickle(bob.random, kKey));
  ASSERT_TRUE(restored.ok());
  // Everything below runs on the restored account, so it also checks that old keys and published
  // flags survive pickling.
  bob.account = std::move(*restored);

  const auto message = alice.first_message(bob.account, oldest);
  auto in = bob.account.create_inbound_session(alice.account.curve25519_key(), message);
  ASSERT_TRUE(in.ok()) << error_reason(in.error());
  bob.account.remove_one_time_key(in->one_time_key);
  // The same message is tried again after its key was removed, so the lookup finds nothing.
  EXPECT_EQ(bob.account.create_inbound_session(alice.account.curve25519_key(), message).error(),
            ProtocolError::unknown_one_time_key);
  // The removed key was a published one, so the 60 unpublished keys are all still listed.
  EXPECT_EQ(bob.account.one_time_keys().size(), 60u);
}

TEST(AccountTest, FallbackKeyAndThePreviousOneStay) {
  Peer bob(4), alice(5), carol(6);
  ASSERT_TRUE(bob.account.generate_fallback_key(bob.random).ok());
  const Curve25519Public first = bob.account.fallback_key()->key;
  ASSERT_TRUE(bob.account.generate_fallback_key(bob.random).ok());
  const Curve25519Public second = bob.account.fallback_key()->key;
  // After three calls the third key is current, second is the previous one and first is gone.
  ASSERT_TRUE(bob.account.generate_fallback_key(bob.random).ok());

  // Two senders use the same previous fallback key in turn. The second pass succeeds only if
  // neither the first session nor remove_one_time_key took the key away.
  for (Peer* s : {&alice, &carol}) {
    auto in = bob.account.create_inbound_session(s->account.curve25519_key(),
                                                 s->first_message(bob.account, second));
    ASSERT_TRUE(in.ok());
    bob.account.remove_one_time_key(in->one_time_key);  // a fallback key is not removed
  }
  EXPECT_EQ(bob.account
                .create_inbound_session(alice.account.curve25519_key(),
                                        alice.first_message(bob.account, first))
                .error(),
            ProtocolError::unknown_one_time_key);
  // The wrong sender identity is refused.
  EXPECT_EQ(bob.account
                .create_inbound_session(carol.account.curve25519_key(),
                                        alice.first_message(bob.account, second))
                .error(),
            ProtocolError::identity_mismatch);
}

}  // namespace
}  // namespace quvo::crypto
