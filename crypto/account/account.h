// Account: a device's long-term Olm identity (Curve25519 and Ed25519 keys) with its one-time
// and fallback keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "curve/ed25519.h"
#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/pickle.h"
#include "random/random_source.h"
#include "ratchet/session.h"

namespace quvo::crypto {

// The number of one-time keys the page is told to keep on the server. The account itself keeps
// every unused key it made, because the server may still hand out any of them.
inline constexpr size_t kMaxOneTimeKeys = 50;
inline constexpr size_t kKeyIdBytes = 4;

struct PublishableKey {
  uint32_t id;
  Curve25519Public key;
};

struct InboundResult;

class Account {
 public:
  // create draws 64 random bytes: the Ed25519 seed, then the Curve25519 private key.
  static Expected<Account> create(RandomSource& random);

  const Curve25519Public& curve25519_key() const { return identity_.public_key; }
  std::span<const uint8_t, kEd25519PublicKeyBytes> ed25519_key() const {
    return signing_->public_key();
  }

  // one_time_keys lists the one-time keys not yet marked as published, oldest first.
  std::vector<PublishableKey> one_time_keys() const;
  // fallback_key is the current fallback key while it is not yet marked as published.
  std::optional<PublishableKey> fallback_key() const;

  // generate_one_time_keys adds `count` keys of 32 random bytes each; on random_failed none.
  Expected<Done> generate_one_time_keys(RandomSource& random, size_t count);
  // generate_fallback_key makes a new fallback key and keeps the current one as the previous.
  Expected<Done> generate_fallback_key(RandomSource& random);
  void mark_keys_as_published();

  std::array<uint8_t, kEd25519SignatureBytes> sign(std::span<const uint8_t> message) const;

  Expected<Session> create_outbound_session(RandomSource& random,
                                            const Curve25519Public& their_identity,
                                            const Curve25519Public& their_one_time_key) const;

  // create_inbound_session sets up a session from a pre-key message by `their_identity` and
  // decrypts it. The account is left as it was: the caller removes the used one-time key with
  // remove_one_time_key once it keeps the session.
  Expected<InboundResult> create_inbound_session(const Curve25519Public& their_identity,
                                                 std::span<const uint8_t> message) const;
  // remove_one_time_key forgets the one-time key `public_key`; fallback keys are kept.
  void remove_one_time_key(const Curve25519Public& public_key);

  Expected<std::string> pickle(RandomSource& random,
                               std::span<const uint8_t, kPickleKeyBytes> key) const;
  static Expected<Account> from_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                       std::string_view pickle);

 private:
  struct OneTimeKey {
    uint32_t id = 0;
    Curve25519KeyPair key;
    bool published = false;
  };

  Account() = default;

  Curve25519KeyPair identity_;
  std::unique_ptr<Ed25519KeyPair> signing_;
  uint32_t next_key_id_ = 0;
  std::vector<OneTimeKey> one_time_keys_;
  std::optional<OneTimeKey> fallback_;
  std::optional<OneTimeKey> previous_fallback_;
};

struct InboundResult {
  Session session;
  SecretBytes plaintext;
  Curve25519Public one_time_key;  // the public key of the one-time or fallback key used
};

// key_id_text is the Base64 text of a key id: its 4 bytes, big-endian.
std::string key_id_text(uint32_t id);

}  // namespace quvo::crypto
