/*
 * Holds a device's long-term Olm keys with its one-time and fallback keys, hands out public
 * halves, and turns an incoming pre-key message into a session. New keys are listed until
 * mark_keys_as_published, and stay usable by create_inbound_session after that. A one-time key
 * leaves the account only through remove_one_time_key, which the caller runs once it has kept the
 * session. One-time and fallback keys draw their ids from the same counter. pickle and from_pickle
 * handle the same fields in the same order, so a change to one needs the matching change in the
 * other.
 */
#include "account/account.h"

#include <algorithm>

#include "ct/bytes.h"
#include "ct/ct.h"
#include "protocol/base64.h"
#include "protocol/message_codec.h"

namespace quvo::crypto {
namespace {

// Written first and checked before any other field is parsed, so a pickle with another layout
// gives bad_pickle_version instead of being misread. It has to change whenever the fields or their
// order change.
constexpr uint32_t kAccountPickleLayout = 1;
constexpr std::string_view kAccountPickleKind = "Account";
constexpr size_t kMaxPickledOneTimeKeys = 1u << 20;  // a sanity bound, far above any real use

}  // namespace

std::string key_id_text(uint32_t id) {
  // Id 1 becomes the bytes 00 00 00 01 and the text "AAAAAQ", without padding.
  uint8_t b[kKeyIdBytes];
  store_be32(b, id);
  return base64_encode(b);
}

Expected<Account> Account::create(RandomSource& random) {
  SecretArray<kEd25519SeedBytes> seed;
  if (random.fill(seed.span()) != Status::ok) return ProtocolError::random_failed;
  auto identity = Curve25519KeyPair::generate(random);
  if (!identity) return identity.error();
  // The default constructor leaves signing_ null, while sign, ed25519_key and pickle dereference
  // it. Both create and from_pickle therefore set it before they return an account.
  Account a;
  a.signing_ = std::make_unique<Ed25519KeyPair>(seed.span());
  a.identity_ = *identity;
  return a;
}

std::vector<PublishableKey> Account::one_time_keys() const {
  std::vector<PublishableKey> out;
  for (const OneTimeKey& k : one_time_keys_) {
    if (!k.published) out.push_back({k.id, k.key.public_key});
  }
  return out;
}

std::optional<PublishableKey> Account::fallback_key() const {
  if (!fallback_ || fallback_->published) return std::nullopt;
  return PublishableKey{fallback_->id, fallback_->key.public_key};
}

Expected<Done> Account::generate_one_time_keys(RandomSource& random, size_t count) {
  // Keys and ids are built in locals and committed after the loop, so a failure halfway changes
  // neither the list nor the counter. From a counter of 0, a count of 50 gives ids 1 to 50 and
  // leaves the counter at 50.
  std::vector<OneTimeKey> made;
  made.reserve(count);
  uint32_t id = next_key_id_;
  for (size_t i = 0; i < count; ++i) {
    auto key = Curve25519KeyPair::generate(random);
    if (!key) return key.error();
    made.push_back(OneTimeKey{++id, *key, false});
  }
  next_key_id_ = id;
  // Appending is what keeps the list in oldest-first order.
  one_time_keys_.insert(one_time_keys_.end(), made.begin(), made.end());
  return Done{};
}

Expected<Done> Account::generate_fallback_key(RandomSource& random) {
  // The new key is made before any member changes, so a failure keeps both fallback keys as they
  // were.
  auto key = Curve25519KeyPair::generate(random);
  if (!key) return key.error();
  // The key held in previous_fallback_ until now is dropped here, and messages that still use it
  // then end in unknown_one_time_key.
  previous_fallback_ = std::move(fallback_);
  fallback_ = OneTimeKey{++next_key_id_, *key, false};
  return Done{};
}

void Account::mark_keys_as_published() {
  // This marks every key held now, including one generated after the caller last listed them, so
  // generate, list and mark should not be interleaved.
  for (OneTimeKey& k : one_time_keys_) k.published = true;
  if (fallback_) fallback_->published = true;
}

std::array<uint8_t, kEd25519SignatureBytes> Account::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, kEd25519SignatureBytes> sig;
  signing_->sign(sig, message);
  ct::declassify(sig);  // a signature is public
  return sig;
}

Expected<Session> Account::create_outbound_session(
    RandomSource& random, const Curve25519Public& their_identity,
    const Curve25519Public& their_one_time_key) const {
  return Session::create_outbound(random, identity_, their_identity, their_one_time_key);
}

Expected<InboundResult> Account::create_inbound_session(const Curve25519Public& their_identity,
                                                        std::span<const uint8_t> message) const {
  auto pre = decode_pre_key_message(message);
  if (!pre) return pre.error();
  // This comes before the key lookup, so a message from another identity reports identity_mismatch
  // even if its one-time key is unknown too.
  if (!equal_public(pre->identity_key, their_identity)) return ProtocolError::identity_mismatch;

  // Points into the account's own storage, which stays valid because this const method changes no
  // key list.
  const Curve25519KeyPair* used = nullptr;
  auto otk = std::find_if(one_time_keys_.begin(), one_time_keys_.end(), [&](const OneTimeKey& k) {
    return equal_public(k.key.public_key, pre->one_time_key);
  });
  if (otk != one_time_keys_.end()) {
    used = &otk->key;
  } else if (fallback_ && equal_public(fallback_->key.public_key, pre->one_time_key)) {
    used = &fallback_->key;
  } else if (previous_fallback_ &&
             equal_public(previous_fallback_->key.public_key, pre->one_time_key)) {
    used = &previous_fallback_->key;
  } else {
    return ProtocolError::unknown_one_time_key;
  }

  auto session = Session::create_inbound(identity_, *used, message);
  if (!session) return session.error();
  // The pre-key message also carries the first ciphertext, so the same bytes go in again. If
  // decryption fails the new session is dropped, and the account still has its key for another
  // try.
  auto plain = session->decrypt(OlmMessageType::pre_key, message);
  if (!plain) return plain.error();
  return InboundResult{std::move(*session), std::move(*plain), to_public(pre->one_time_key)};
}

void Account::remove_one_time_key(const Curve25519Public& public_key) {
  // A key that matches nothing erases nothing, so the caller may pass InboundResult::one_time_key
  // even when a fallback key was used.
  std::erase_if(one_time_keys_,
                [&](const OneTimeKey& k) { return equal_public(k.key.public_key, public_key); });
}

Expected<std::string> Account::pickle(RandomSource& random,
                                      std::span<const uint8_t, kPickleKeyBytes> key) const {
  PickleWriter w;
  w.u32(kAccountPickleLayout);
  w.bytes(identity_.private_key.span());
  w.bytes(identity_.public_key);
  // Only the seed is stored for Ed25519; from_pickle rebuilds the key pair from it.
  w.bytes(signing_->seed());
  w.u32(next_key_id_);
  auto put_key = [&](const OneTimeKey& k) {
    w.u32(k.id);
    w.bytes(k.key.private_key.span());
    w.bytes(k.key.public_key);
    w.boolean(k.published);
  };
  w.u32(static_cast<uint32_t>(one_time_keys_.size()));
  for (const OneTimeKey& k : one_time_keys_) put_key(k);
  // A presence flag goes before each optional key, so the reader knows whether key fields follow.
  w.boolean(fallback_.has_value());
  if (fallback_) put_key(*fallback_);
  w.boolean(previous_fallback_.has_value());
  if (previous_fallback_) put_key(*previous_fallback_);
  return seal_pickle(random, key, kAccountPickleKind, w.result().span());
}

Expected<Account> Account::from_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                       std::string_view pickle) {
  auto plain = open_pickle(key, kAccountPickleKind, pickle);
  if (!plain) return plain.error();
  PickleReader r(plain->span());
  uint32_t layout = 0, count = 0;
  if (!r.u32(layout)) return ProtocolError::bad_pickle;
  if (layout != kAccountPickleLayout) return ProtocolError::bad_pickle_version;
  Account a;
  SecretArray<kEd25519SeedBytes> seed;
  // The reads run left to right and stop at the first failure, so their order has to match pickle.
  // The bound on count is tested before the reserve below, which keeps a corrupt count from asking
  // for a huge allocation.
  if (!r.bytes(a.identity_.private_key.span()) || !r.public_bytes(a.identity_.public_key) ||
      !r.bytes(seed.span()) || !r.u32(a.next_key_id_) || !r.u32(count) ||
      count > kMaxPickledOneTimeKeys) {
    return ProtocolError::bad_pickle;
  }
  a.signing_ = std::make_unique<Ed25519KeyPair>(seed.span());
  auto get_key = [&](OneTimeKey& k) {
    return r.u32(k.id) && r.bytes(k.key.private_key.span()) && r.public_bytes(k.key.public_key) &&
           r.boolean(k.published);
  };
  a.one_time_keys_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    OneTimeKey k;
    if (!get_key(k)) return ProtocolError::bad_pickle;
    a.one_time_keys_.push_back(k);
  }
  bool has = false;
  if (!r.boolean(has)) return ProtocolError::bad_pickle;
  if (has) {
    OneTimeKey k;
    if (!get_key(k)) return ProtocolError::bad_pickle;
    a.fallback_ = k;
  }
  if (!r.boolean(has)) return ProtocolError::bad_pickle;
  if (has) {
    OneTimeKey k;
    if (!get_key(k)) return ProtocolError::bad_pickle;
    a.previous_fallback_ = k;
  }
  // Bytes left over after the last field mean the content does not fit this layout, so the pickle
  // is refused.
  if (!r.done()) return ProtocolError::bad_pickle;
  return a;
}

}  // namespace quvo::crypto
