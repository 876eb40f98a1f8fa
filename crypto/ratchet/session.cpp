/*
 * Runs a double-ratchet session: three X25519 secrets seed the root key, a new ratchet key mixes
 * in another, and HMAC chains give one key per message. The starting side gets a sender chain, the
 * answering side a receiver chain. A message under an unknown ratchet key adds a receiver chain
 * and drops the sender chain, and the next encrypt builds a new one against it. Encrypt and
 * decrypt_normal work on copies and store them only after the last step that can fail. Pickling
 * writes the whole state in a fixed order.
 */
#include "ratchet/session.h"

#include <algorithm>

#include "ct/ct.h"
#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "kdf/hkdf_sha256.h"
#include "protocol/base64.h"
#include "protocol/message_codec.h"
#include "protocol/payload_cipher.h"

namespace quvo::crypto {
namespace {

// Written first in each session pickle; unpickle_from refuses any other number, so a change to the
// field order needs a new one.
constexpr uint32_t kSessionPickleLayout = 1;
constexpr std::string_view kSessionPickleKind = "Session";
constexpr std::string_view kRootInfo = "OLM_ROOT";
constexpr std::string_view kRatchetInfo = "OLM_RATCHET";
constexpr std::string_view kKeysInfo = "OLM_KEYS";
// The two seeds must differ: both are hashed under the same chain key, and equal ones would make
// the message key the next chain key.
constexpr uint8_t kMessageKeySeed = 0x01;
constexpr uint8_t kChainKeySeed = 0x02;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RootStep is the output of a root-key derivation: the next root key and a new chain key.
struct RootStep {
  SecretArray<kChainKeyBytes> root;
  SecretArray<kChainKeyBytes> chain;
};

// The salt is empty when a session starts and the current root key at each later ratchet step.
// Bytes 0 to 31 of the output become the root, 32 to 63 the chain key.
RootStep derive_root(std::span<const uint8_t> salt, std::span<const uint8_t> secret,
                     std::string_view info) {
  SecretArray<2 * kChainKeyBytes> okm;
  (void)hkdf_sha256(okm.span(), salt, secret, as_bytes(info));  // 64 bytes cannot fail
  RootStep s;
  std::copy_n(okm.data(), kChainKeyBytes, s.root.data());
  std::copy_n(okm.data() + kChainKeyBytes, kChainKeyBytes, s.chain.data());
  return s;
}

// chain_step writes the chain's message key and moves the chain to its next key, hashing the
// chain key into the HMAC state once for both.
void chain_step(std::span<uint8_t, kChainKeyBytes> chain,
                std::span<uint8_t, kChainKeyBytes> message_key) {
  // The keyed state is complete before `chain` is overwritten, so the second finish can write the
  // new key over the old one.
  const HmacSha256 keyed(chain);
  HmacSha256 h = keyed;
  h.update(std::span<const uint8_t>(&kMessageKeySeed, 1));
  h.finish(message_key);
  h = keyed;
  h.update(std::span<const uint8_t>(&kChainKeySeed, 1));
  h.finish(chain);
}

// Serves both stored skipped keys and freshly derived ones. On an error the callers return before
// they change the session.
Expected<SecretBytes> decrypt_with(std::span<const uint8_t, kChainKeyBytes> message_key,
                                   const NormalMessageView& m) {
  const PayloadKeys keys = derive_payload_keys(message_key, kKeysInfo);
  return check_mac_and_decrypt(keys, m.authenticated, m.mac, m.ciphertext);
}

// dh appends the X25519 shared secret to `out`; false for a low-order point.
bool dh(SecretBytes& out, const SecretArray<kX25519KeyBytes>& ours,
        const Curve25519Public& theirs) {
  SecretArray<kX25519KeyBytes> shared;
  if (x25519(shared.span(), ours.span(), theirs) != Status::ok) return false;
  out.append(shared.span());
  return true;
}

}  // namespace

Expected<Session> Session::create_outbound(RandomSource& random,
                                           const Curve25519KeyPair& our_identity,
                                           const Curve25519Public& their_identity,
                                           const Curve25519Public& their_one_time_key) {
  auto base = Curve25519KeyPair::generate(random);
  if (!base) return base.error();
  auto ratchet = Curve25519KeyPair::generate(random);
  if (!ratchet) return ratchet.error();
  SecretBytes secret;
  // The order of the three secrets is part of the key derivation. create_inbound computes the same
  // three from the other halves in the same order; swapping two on one side alone would give the
  // peers different root keys.
  if (!dh(secret, our_identity.private_key, their_one_time_key) ||
      !dh(secret, base->private_key, their_identity) ||
      !dh(secret, base->private_key, their_one_time_key)) {
    return ProtocolError::bad_key;
  }
  RootStep step = derive_root({}, secret.span(), kRootInfo);
  Session s;
  s.alice_identity_key_ = our_identity.public_key;
  s.alice_base_key_ = base->public_key;
  s.bob_one_time_key_ = their_one_time_key;
  s.root_key_ = step.root;
  // The first ratchet key gets its chain straight from the initial derivation, without a ratchet
  // step of its own, and the first message has index 0.
  s.sender_chain_ = SenderChain{*ratchet, step.chain, 0};
  return s;
}

Expected<Session> Session::create_inbound(const Curve25519KeyPair& our_identity,
                                          const Curve25519KeyPair& our_one_time_key,
                                          std::span<const uint8_t> pre_key_message) {
  auto pre = decode_pre_key_message(pre_key_message);
  if (!pre) return pre.error();
  // The inner message is decoded just for its ratchet key, which names the first receiver chain.
  // Its payload and MAC are not checked here, so the caller still has to pass the message to
  // decrypt.
  auto inner = decode_normal_message(pre->message);
  if (!inner) return inner.error();
  // With another one-time key the secrets would not match the sender's, so the mismatch is
  // reported before any key agreement.
  if (!equal_public(pre->one_time_key, our_one_time_key.public_key)) {
    return ProtocolError::unknown_one_time_key;
  }
  const Curve25519Public their_identity = to_public(pre->identity_key);
  const Curve25519Public their_base = to_public(pre->base_key);
  SecretBytes secret;
  if (!dh(secret, our_one_time_key.private_key, their_identity) ||
      !dh(secret, our_identity.private_key, their_base) ||
      !dh(secret, our_one_time_key.private_key, their_base)) {
    return ProtocolError::bad_key;
  }
  RootStep step = derive_root({}, secret.span(), kRootInfo);
  Session s;
  // Set before anything is decrypted, so this side's first message is already a normal one. There
  // is no sender chain yet; the first encrypt creates it.
  s.received_message_ = true;
  s.alice_identity_key_ = their_identity;
  s.alice_base_key_ = their_base;
  s.bob_one_time_key_ = our_one_time_key.public_key;
  s.root_key_ = step.root;
  s.receiver_chains_.push_back(ReceiverChain{to_public(inner->ratchet_key), step.chain, 0});
  return s;
}

// Both peers hold the same three public keys in the same roles, so they get the same id, and
// ratchet steps don't change it.
std::string Session::session_id() const {
  Sha256 h;
  h.update(alice_identity_key_);
  h.update(alice_base_key_);
  h.update(bob_one_time_key_);
  std::array<uint8_t, kSha256DigestBytes> digest;
  h.finish(digest);
  return base64_encode(digest);
}

Expected<OlmCiphertext> Session::encrypt(RandomSource& random, std::span<const uint8_t> plaintext) {
  // Everything below changes this copy; an early return leaves the session's own chain and root
  // key as they were.
  std::optional<SenderChain> chain = sender_chain_;
  std::optional<SecretArray<kChainKeyBytes>> new_root;
  if (!chain) {
    // A new sender chain needs a peer ratchet key to agree with, so a session with neither kind of
    // chain can't encrypt.
    if (receiver_chains_.empty()) return ProtocolError::bad_message_key_id;
    // A new ratchet key, drawn as Curve25519KeyPair::generate draws it, and its shared secret
    // with the peer's latest ratchet key in one step.
    Curve25519KeyPair ratchet;
    if (random.fill(ratchet.private_key.span()) != Status::ok) return ProtocolError::random_failed;
    SecretArray<kX25519KeyBytes> shared;
    // The front chain holds the peer's newest ratchet key. The peer derives the same step in
    // decrypt_normal from its matching private key.
    if (x25519_with_public_key(ratchet.public_key, shared.span(), ratchet.private_key.span(),
                               receiver_chains_.front().ratchet_key) != Status::ok) {
      return ProtocolError::bad_key;
    }
    ct::declassify(ratchet.public_key);  // a public key is public
    RootStep step = derive_root(root_key_.span(), shared.span(), kRatchetInfo);
    new_root = step.root;
    chain = SenderChain{ratchet, step.chain, 0};
  }
  SecretArray<kChainKeyBytes> message_key;
  chain_step(chain->chain_key.span(), message_key.span());
  const PayloadKeys keys = derive_payload_keys(message_key.span(), kKeysInfo);
  std::vector<uint8_t> body = encode_normal_message(chain->ratchet.public_key, chain->index,
                                                    encrypt_payload(keys, plaintext));
  // The encoded body ends with room for the MAC, which covers all the bytes before it and so has
  // to be written last.
  const size_t mac_at = body.size() - kMessageMacBytes;
  write_mac(keys, std::span<const uint8_t>(body).first(mac_at),
            std::span<uint8_t>(body).subspan(mac_at).first<kMessageMacBytes>());
  // Raised after encoding, so a message carries the index of the key that sealed it: 0 for the
  // first of a chain, then 1.
  ++chain->index;

  // From here nothing returns an error. The root key moves only if a new ratchet key was made.
  if (new_root) root_key_ = *new_root;
  sender_chain_ = std::move(chain);
  if (received_message_) return OlmCiphertext{OlmMessageType::normal, std::move(body)};
  // Until the peer has answered, each message carries the three public keys, so that whichever
  // arrives first can set up the peer's session.
  return OlmCiphertext{
      OlmMessageType::pre_key,
      encode_pre_key_message(bob_one_time_key_, alice_base_key_, alice_identity_key_, body)};
}

Expected<SecretBytes> Session::decrypt(OlmMessageType type, std::span<const uint8_t> message) {
  if (type == OlmMessageType::normal) return decrypt_normal(message);
  auto pre = decode_pre_key_message(message);
  if (!pre) return pre.error();
  // The keys must be those this session was built from; the inner message then takes the same path
  // as a normal one.
  if (!equal_public(pre->base_key, alice_base_key_) ||
      !equal_public(pre->one_time_key, bob_one_time_key_) ||
      !equal_public(pre->identity_key, alice_identity_key_)) {
    return ProtocolError::session_mismatch;
  }
  return decrypt_normal(pre->message);
}

Expected<SecretBytes> Session::decrypt_normal(std::span<const uint8_t> message) {
  auto m = decode_normal_message(message);
  if (!m) return m.error();

  // A known ratchet key continues its chain; an unknown one means that the peer has taken a
  // ratchet step.
  auto found = std::find_if(
      receiver_chains_.begin(), receiver_chains_.end(),
      [&](const ReceiverChain& c) { return equal_public(c.ratchet_key, m->ratchet_key); });

  // A message older than its chain's position: only a stored skipped key can open it.
  if (found != receiver_chains_.end() && m->chain_index < found->index) {
    auto skipped =
        std::find_if(skipped_keys_.begin(), skipped_keys_.end(), [&](const SkippedKey& k) {
          return k.index == m->chain_index && equal_public(k.ratchet_key, m->ratchet_key);
        });
    // A used key has been erased, so a replay ends here, as does a message whose skipped key was
    // dropped for age.
    if (skipped == skipped_keys_.end()) return ProtocolError::unknown_message_index;
    auto plain = decrypt_with(skipped->message_key.span(), *m);
    if (!plain) return plain.error();
    // Erased only after the message authenticated; a forgery with the same index must not cost the
    // real message its key.
    skipped_keys_.erase(skipped);
    received_message_ = true;
    return plain;
  }

  // Work on a copy of the chain (or a new one) and keep it only if the message authenticates.
  std::optional<RootStep> step;
  ReceiverChain chain;
  if (found != receiver_chains_.end()) {
    chain = *found;
  } else {
    // The step needs our current ratchet private key. It goes away when a new receiver chain is
    // stored, so until the next encrypt a second unknown ratchet key is refused.
    if (!sender_chain_) return ProtocolError::bad_message_key_id;
    SecretBytes shared;
    if (!dh(shared, sender_chain_->ratchet.private_key, to_public(m->ratchet_key))) {
      return ProtocolError::bad_key;
    }
    step = derive_root(root_key_.span(), shared.span(), kRatchetInfo);
    chain = ReceiverChain{to_public(m->ratchet_key), step->chain, 0};
  }
  // The subtraction can't wrap: lower indexes on a known chain returned above, and a new chain
  // starts at 0. With the chain at 1, message 2001 skips 2000 keys and passes, while 2002 is
  // refused before any hashing.
  if (m->chain_index - chain.index > kMaxMessageKeysSkipped) return ProtocolError::too_many_skipped;

  std::vector<SkippedKey> new_skipped;
  while (chain.index < m->chain_index) {
    SkippedKey k{chain.ratchet_key, chain.index, {}};
    chain_step(chain.chain_key.span(), k.message_key.span());
    // Keeps just the newest 40 while walking: going from 1 to 2001 passes keys 1 to 2000 and
    // leaves 1961 to 2000.
    if (new_skipped.size() == kMaxStoredSkippedKeys) new_skipped.erase(new_skipped.begin());
    new_skipped.push_back(k);
    ++chain.index;
  }
  SecretArray<kChainKeyBytes> message_key;
  chain_step(chain.chain_key.span(), message_key.span());  // `chain` is kept only on success
  auto plain = decrypt_with(message_key.span(), *m);
  if (!plain) return plain.error();
  // The index now names the next expected message, so a replay of this one counts as older and
  // finds no stored key.
  ++chain.index;

  if (found != receiver_chains_.end()) {
    *found = chain;
  } else {
    // `step` is set whenever no chain was found. The new chain goes to the front, where encrypt
    // looks for the peer's latest key, and dropping the sender chain makes the next encrypt draw a
    // fresh ratchet key.
    root_key_ = step->root;
    receiver_chains_.insert(receiver_chains_.begin(), chain);
    if (receiver_chains_.size() > kMaxReceiverChains) receiver_chains_.pop_back();
    sender_chain_.reset();
  }
  // Appending in index order keeps the list oldest first, so the surplus is cut from the front: 39
  // stored and 3 new make 42, and the first 2 go.
  skipped_keys_.insert(skipped_keys_.end(), new_skipped.begin(), new_skipped.end());
  if (skipped_keys_.size() > kMaxStoredSkippedKeys) {
    skipped_keys_.erase(skipped_keys_.begin(),
                        skipped_keys_.begin() + static_cast<std::ptrdiff_t>(skipped_keys_.size() -
                                                                            kMaxStoredSkippedKeys));
  }
  received_message_ = true;
  return plain;
}

// A null `their_identity` skips the first comparison only; the identity in the message must still
// be this session's. A message that doesn't decode counts as no match.
bool Session::matches_pre_key(const Curve25519Public* their_identity,
                              std::span<const uint8_t> message) const {
  auto pre = decode_pre_key_message(message);
  if (!pre) return false;
  if (their_identity && !equal_public(pre->identity_key, *their_identity)) return false;
  return equal_public(pre->identity_key, alice_identity_key_) &&
         equal_public(pre->base_key, alice_base_key_) &&
         equal_public(pre->one_time_key, bob_one_time_key_);
}

// unpickle_from reads these fields in exactly this order. A flag precedes the optional sender
// chain and a count precedes each list, so the reader knows what follows.
void Session::pickle_to(PickleWriter& w) const {
  w.u32(kSessionPickleLayout);
  w.boolean(received_message_);
  w.bytes(alice_identity_key_);
  w.bytes(alice_base_key_);
  w.bytes(bob_one_time_key_);
  w.bytes(root_key_.span());
  w.boolean(sender_chain_.has_value());
  if (sender_chain_) {
    w.bytes(sender_chain_->ratchet.private_key.span());
    w.bytes(sender_chain_->ratchet.public_key);
    w.bytes(sender_chain_->chain_key.span());
    w.u32(sender_chain_->index);
  }
  w.u32(static_cast<uint32_t>(receiver_chains_.size()));
  for (const ReceiverChain& c : receiver_chains_) {
    w.bytes(c.ratchet_key);
    w.bytes(c.chain_key.span());
    w.u32(c.index);
  }
  w.u32(static_cast<uint32_t>(skipped_keys_.size()));
  for (const SkippedKey& k : skipped_keys_) {
    w.bytes(k.ratchet_key);
    w.u32(k.index);
    w.bytes(k.message_key.span());
  }
}

Expected<Session> Session::unpickle_from(PickleReader& r) {
  Session s;
  uint32_t layout = 0, count = 0;
  bool has_sender = false;
  if (!r.u32(layout)) return ProtocolError::bad_pickle;
  // A separate error tells an unknown layout from damaged data, before any other field is read.
  if (layout != kSessionPickleLayout) return ProtocolError::bad_pickle_version;
  if (!r.boolean(s.received_message_) || !r.public_bytes(s.alice_identity_key_) ||
      !r.public_bytes(s.alice_base_key_) || !r.public_bytes(s.bob_one_time_key_) ||
      !r.bytes(s.root_key_.span()) || !r.boolean(has_sender)) {
    return ProtocolError::bad_pickle;
  }
  if (has_sender) {
    SenderChain c;
    if (!r.bytes(c.ratchet.private_key.span()) || !r.public_bytes(c.ratchet.public_key) ||
        !r.bytes(c.chain_key.span()) || !r.u32(c.index)) {
      return ProtocolError::bad_pickle;
    }
    s.sender_chain_ = std::move(c);
  }
  // The count is checked before the loop, so a pickle can't make the session hold more chains than
  // decrypt_normal would keep.
  if (!r.u32(count) || count > kMaxReceiverChains) return ProtocolError::bad_pickle;
  for (uint32_t i = 0; i < count; ++i) {
    ReceiverChain c;
    if (!r.public_bytes(c.ratchet_key) || !r.bytes(c.chain_key.span()) || !r.u32(c.index)) {
      return ProtocolError::bad_pickle;
    }
    s.receiver_chains_.push_back(c);
  }
  if (!r.u32(count) || count > kMaxStoredSkippedKeys) return ProtocolError::bad_pickle;
  for (uint32_t i = 0; i < count; ++i) {
    SkippedKey k;
    if (!r.public_bytes(k.ratchet_key) || !r.u32(k.index) || !r.bytes(k.message_key.span())) {
      return ProtocolError::bad_pickle;
    }
    s.skipped_keys_.push_back(k);
  }
  // Leftover bytes mean the data doesn't fit this layout. A session without any chain could
  // neither encrypt nor decrypt, so it is refused too.
  if (!r.done() || (!s.sender_chain_ && s.receiver_chains_.empty()))
    return ProtocolError::bad_pickle;
  return s;
}

Expected<std::string> Session::pickle(RandomSource& random,
                                      std::span<const uint8_t, kPickleKeyBytes> key) const {
  PickleWriter w;
  pickle_to(w);
  // The kind passed here must equal the one in from_pickle; a session pickle doesn't open as an
  // account, even under the same key.
  return seal_pickle(random, key, kSessionPickleKind, w.result().span());
}

Expected<Session> Session::from_pickle(std::span<const uint8_t, kPickleKeyBytes> key,
                                       std::string_view pickle) {
  auto plain = open_pickle(key, kSessionPickleKind, pickle);
  if (!plain) return plain.error();
  // The reader works on the opened plaintext, so `plain` has to outlive it.
  PickleReader r(plain->span());
  return unpickle_from(r);
}

}  // namespace quvo::crypto
