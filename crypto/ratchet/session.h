// Session: one pairwise Olm double ratchet (X25519, HKDF-SHA-256, HMAC-SHA-256 chains,
// AES-256-CBC payloads), in the published Olm wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/error.h"
#include "protocol/keys.h"
#include "protocol/pickle.h"
#include "protocol/secret.h"
#include "random/random_source.h"

namespace quvo::crypto {

inline constexpr uint32_t kMaxMessageKeysSkipped = 2000;  // per chain and message
inline constexpr size_t kMaxStoredSkippedKeys = 40;       // per session, oldest dropped
inline constexpr size_t kMaxReceiverChains = 5;           // oldest dropped
inline constexpr size_t kChainKeyBytes = 32;

enum class OlmMessageType : int { pre_key = 0, normal = 1 };

struct OlmCiphertext {
  OlmMessageType type;
  std::vector<uint8_t> body;
};

class Session {
 public:
  // create_outbound starts a session with a peer from its identity key and one of its one-time
  // (or fallback) keys; draws 64 random bytes (base key, then first ratchet key). Fails with
  // random_failed or bad_key.
  static Expected<Session> create_outbound(RandomSource& random,
                                           const Curve25519KeyPair& our_identity,
                                           const Curve25519Public& their_identity,
                                           const Curve25519Public& their_one_time_key);

  // create_inbound answers a pre-key message made for `our_one_time_key`, without decrypting
  // it yet. Fails with bad_message_* or bad_key.
  static Expected<Session> create_inbound(const Curve25519KeyPair& our_identity,
                                          const Curve25519KeyPair& our_one_time_key,
                                          std::span<const uint8_t> pre_key_message);

  // session_id is Base64 of SHA-256(Alice's identity key ‖ base key ‖ Bob's one-time key).
  std::string session_id() const;

  // encrypt makes the next message: pre-key messages until the peer's first message arrived,
  // normal ones after. Draws 32 random bytes when a new ratchet key is due; fails only with
  // random_failed or bad_key, leaving the session unchanged.
  Expected<OlmCiphertext> encrypt(RandomSource& random, std::span<const uint8_t> plaintext);

  // decrypt opens a message of either type. The session changes only when the message
  // authenticates; refuses replays, jumps of more than 2000 keys in a chain and pre-key messages
  // of other sessions.
  Expected<SecretBytes> decrypt(OlmMessageType type, std::span<const uint8_t> message);

  // matches_pre_key tells whether `message` is a pre-key message that set up this session,
  // sent by `their_identity` when given.
  bool matches_pre_key(const Curve25519Public* their_identity,
                       std::span<const uint8_t> message) const;

  // pickle seals the session under `key`; fails only with random_failed.
  Expected<std::string> pickle(RandomSource& random,
                               std::span<const uint8_t, kPickleKeyBytes> key) const;
  // from_pickle opens a pickle made by pickle(); fails as open_pickle does, or with bad_pickle.
  static Expected<Session> from_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                       std::string_view pickle);

 private:
  struct SenderChain {
    Curve25519KeyPair ratchet;
    SecretArray<kChainKeyBytes> chain_key;
    uint32_t index = 0;
  };
  struct ReceiverChain {
    Curve25519Public ratchet_key{};
    SecretArray<kChainKeyBytes> chain_key;
    uint32_t index = 0;
  };
  struct SkippedKey {
    Curve25519Public ratchet_key{};
    uint32_t index = 0;
    SecretArray<kChainKeyBytes> message_key;
  };

  Session() = default;
  void pickle_to(PickleWriter& w) const;
  static Expected<Session> unpickle_from(PickleReader& r);
  Expected<SecretBytes> decrypt_normal(std::span<const uint8_t> message);

  bool received_message_ = false;
  Curve25519Public alice_identity_key_{};
  Curve25519Public alice_base_key_{};
  Curve25519Public bob_one_time_key_{};
  SecretArray<kChainKeyBytes> root_key_;
  std::optional<SenderChain> sender_chain_;
  std::vector<ReceiverChain> receiver_chains_;  // newest first
  std::vector<SkippedKey> skipped_keys_;        // oldest first
};

}  // namespace quvo::crypto
