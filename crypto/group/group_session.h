// Megolm group sessions: the sender's OutboundGroupSession and each recipient's
// InboundGroupSession, in the published Megolm formats.
//
// Session key (version 2): 0x02 ‖ index (4, big-endian) ‖ ratchet (128) ‖ Ed25519 key (32) ‖
// signature over the preceding 165 bytes. Export (version 1): the first 165 bytes with 0x01 as
// version, unsigned. Session id: Base64 of the Ed25519 key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "curve/ed25519.h"
#include "group/group_ratchet.h"
#include "protocol/error.h"
#include "protocol/pickle.h"
#include "protocol/secret.h"
#include "random/random_source.h"

namespace quvo::crypto {

inline constexpr uint8_t kSessionKeyVersion = 2;
inline constexpr uint8_t kSessionExportVersion = 1;
inline constexpr size_t kSessionExportBytes = 1 + 4 + kGroupRatchetBytes + kEd25519PublicKeyBytes;
inline constexpr size_t kSessionKeyBytes = kSessionExportBytes + kEd25519SignatureBytes;

class OutboundGroupSession {
 public:
  // create draws 160 random bytes: the ratchet, then the Ed25519 seed.
  static Expected<OutboundGroupSession> create(RandomSource& random);

  std::string session_id() const;
  uint32_t message_index() const { return ratchet_.index(); }
  // session_key is the signed key at the current index.
  std::vector<uint8_t> session_key() const;
  // encrypt makes the message at the current index and advances the ratchet.
  std::vector<uint8_t> encrypt(std::span<const uint8_t> plaintext);

  Expected<std::string> pickle(RandomSource& random,
                               std::span<const uint8_t, kPickleKeyBytes> key) const;
  static Expected<OutboundGroupSession> from_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                                    std::string_view pickle);

 private:
  OutboundGroupSession() = default;

  GroupRatchet ratchet_;
  std::unique_ptr<Ed25519KeyPair> signing_;
};

struct GroupPlaintext {
  SecretBytes plaintext;
  uint32_t message_index;
};

class InboundGroupSession {
 public:
  // from_session_key reads a signed session key; fails with bad_session_key or bad_signature.
  static Expected<InboundGroupSession> from_session_key(std::span<const uint8_t> key);
  // import_session reads an export; fails with bad_session_key.
  static Expected<InboundGroupSession> import_session(std::span<const uint8_t> exported);

  std::string session_id() const;
  uint32_t first_known_index() const { return initial_.index(); }

  // decrypt checks the message's signature and MAC, then decrypts. Refuses an index below the
  // first known one (unknown_message_index). Replays are not detected here.
  Expected<GroupPlaintext> decrypt(std::span<const uint8_t> message);

  // export_at is the export at `index`, or nothing when the index is below the first known.
  std::optional<std::vector<uint8_t>> export_at(uint32_t index) const;

  Expected<std::string> pickle(RandomSource& random,
                               std::span<const uint8_t, kPickleKeyBytes> key) const;
  static Expected<InboundGroupSession> from_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                                   std::string_view pickle);

 private:
  InboundGroupSession() = default;
  static InboundGroupSession read_key(std::span<const uint8_t> in);

  GroupRatchet initial_;  // the earliest state known
  GroupRatchet latest_;   // the furthest state reached, to spare rehashing
  std::array<uint8_t, kEd25519PublicKeyBytes> signing_key_{};
};

}  // namespace quvo::crypto
