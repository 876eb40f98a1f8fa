/*
 * Implements both ends of a Megolm group session: the outbound side encrypts and signs with a
 * ratchet that moves one step per message, and the inbound side verifies, finds the ratchet state
 * for the message's index and decrypts. State passes from sender to receiver as a signed session
 * key, or between receivers as an unsigned export with the same leading layout. The inbound side
 * keeps two ratchets, the earliest state it was given and the furthest one it has used, because a
 * ratchet cannot run backwards. Both kinds of session can be saved as sealed pickles.
 */
#include "group/group_session.h"

#include <algorithm>

#include "ct/bytes.h"
#include "ct/ct.h"
#include "protocol/base64.h"
#include "protocol/message_codec.h"
#include "protocol/payload_cipher.h"

namespace quvo::crypto {
namespace {

// Encrypting and decrypting must derive keys with the same string, or every MAC check fails.
constexpr std::string_view kKeysInfo = "MEGOLM_KEYS";
// The layout number is the first field of each pickle, and from_pickle refuses any value but this
// one.
constexpr uint32_t kOutboundPickleLayout = 1;
constexpr uint32_t kInboundPickleLayout = 1;
constexpr std::string_view kOutboundPickleKind = "OutboundGroupSession";
constexpr std::string_view kInboundPickleKind = "InboundGroupSession";

// Byte 0 is the version, bytes 1 to 4 the big-endian index, 5 to 132 the ratchet and 133 to 164
// the public key. read_key depends on these same offsets.
std::vector<uint8_t> export_layout(uint8_t version, const GroupRatchet& r,
                                   std::span<const uint8_t, kEd25519PublicKeyBytes> public_key) {
  std::vector<uint8_t> out(kSessionExportBytes);
  out[0] = version;
  store_be32(out.data() + 1, r.index());
  std::copy(r.data().begin(), r.data().end(), out.begin() + 5);
  std::copy(public_key.begin(), public_key.end(), out.begin() + 5 + kGroupRatchetBytes);
  return out;
}

void write_ratchet(PickleWriter& w, const GroupRatchet& r) {
  w.bytes(r.data());
  w.u32(r.index());
}

// On failure `out` may already hold new ratchet data with its old index, so callers must discard
// the session they were filling.
bool read_ratchet(PickleReader& r, GroupRatchet& out) {
  uint32_t index = 0;
  if (!r.bytes(out.mutable_data()) || !r.u32(index)) return false;
  out.set_index(index);
  return true;
}

}  // namespace

Expected<OutboundGroupSession> OutboundGroupSession::create(RandomSource& random) {
  OutboundGroupSession s;
  SecretArray<kEd25519SeedBytes> seed;
  // Both the ratchet and the signing seed must be filled before a session exists; the index starts
  // at its default of 0.
  if (random.fill(s.ratchet_.mutable_data()) != Status::ok ||
      random.fill(seed.span()) != Status::ok) {
    return ProtocolError::random_failed;
  }
  s.signing_ = std::make_unique<Ed25519KeyPair>(seed.span());
  return s;
}

std::string OutboundGroupSession::session_id() const {
  return base64_encode(signing_->public_key());
}

// Holds the ratchet at its current index, so whoever receives it can read from the next message to
// be sent onwards, not earlier ones.
std::vector<uint8_t> OutboundGroupSession::session_key() const {
  std::vector<uint8_t> out = export_layout(kSessionKeyVersion, ratchet_, signing_->public_key());
  // Grows the export to make room for the signature. This must come before the spans are taken,
  // since resizing can move the buffer.
  out.resize(kSessionKeyBytes);
  signing_->sign(
      std::span<uint8_t>(out).subspan(kSessionExportBytes).first<kEd25519SignatureBytes>(),
      std::span<const uint8_t>(out).first(kSessionExportBytes));
  ct::declassify(std::span<const uint8_t>(out).subspan(kSessionExportBytes));  // the signature
  return out;
}

std::vector<uint8_t> OutboundGroupSession::encrypt(std::span<const uint8_t> plaintext) {
  const PayloadKeys keys = derive_payload_keys(ratchet_.data(), kKeysInfo);
  // The encoded message already ends with space for the MAC and the signature, which are filled in
  // below.
  std::vector<uint8_t> out =
      encode_group_message(ratchet_.index(), encrypt_payload(keys, plaintext));
  const size_t sig_at = out.size() - kEd25519SignatureBytes;
  const size_t mac_at = sig_at - kMessageMacBytes;
  // The MAC covers all that precedes it, and the signature covers that and the MAC, so the MAC has
  // to be written first. With an 8-byte MAC, a 200-byte message has its signature at 136 and its
  // MAC at 128.
  write_mac(keys, std::span<const uint8_t>(out).first(mac_at),
            std::span<uint8_t>(out).subspan(mac_at).first<kMessageMacBytes>());
  signing_->sign(std::span<uint8_t>(out).subspan(sig_at).first<kEd25519SignatureBytes>(),
                 std::span<const uint8_t>(out).first(sig_at));
  ct::declassify(std::span<const uint8_t>(out).subspan(sig_at));  // the signature is sent
  // Advancing last gives each message its own index and keys; without it the next message would
  // reuse both.
  ratchet_.advance();
  return out;
}

Expected<std::string> OutboundGroupSession::pickle(
    RandomSource& random, std::span<const uint8_t, kPickleKeyBytes> key) const {
  PickleWriter w;
  w.u32(kOutboundPickleLayout);
  write_ratchet(w, ratchet_);
  // The seed is enough, as from_pickle rebuilds the key pair from it.
  w.bytes(signing_->seed());
  return seal_pickle(random, key, kOutboundPickleKind, w.result().span());
}

Expected<OutboundGroupSession> OutboundGroupSession::from_pickle(
    std::span<const uint8_t, kPickleKeyBytes> key, std::string_view pickle) {
  auto plain = open_pickle(key, kOutboundPickleKind, pickle);
  if (!plain) return plain.error();
  PickleReader r(plain->span());
  uint32_t layout = 0;
  if (!r.u32(layout)) return ProtocolError::bad_pickle;
  // Checked before any other field is read, so a different layout is reported as a version error
  // and not as damage.
  if (layout != kOutboundPickleLayout) return ProtocolError::bad_pickle_version;
  OutboundGroupSession s;
  SecretArray<kEd25519SeedBytes> seed;
  // Fields are read in the order pickle writes them, and done() refuses leftover bytes.
  if (!read_ratchet(r, s.ratchet_) || !r.bytes(seed.span()) || !r.done()) {
    return ProtocolError::bad_pickle;
  }
  s.signing_ = std::make_unique<Ed25519KeyPair>(seed.span());
  return s;
}

// Does no length check: callers must first make sure that `in` holds at least a whole export. A
// trailing signature is ignored.
InboundGroupSession InboundGroupSession::read_key(std::span<const uint8_t> in) {
  InboundGroupSession s;
  std::copy_n(in.data() + 5, kGroupRatchetBytes, s.initial_.mutable_data().data());
  s.initial_.set_index(ct::declassify(load_be32(in.data() + 1)));  // every message shows it
  s.latest_ = s.initial_;
  std::copy_n(in.data() + 5 + kGroupRatchetBytes, kEd25519PublicKeyBytes, s.signing_key_.data());
  ct::declassify(s.signing_key_);  // a public key
  return s;
}

Expected<InboundGroupSession> InboundGroupSession::from_session_key(std::span<const uint8_t> key) {
  // The size test comes first so that key[0] is never read from an empty input.
  if (key.size() != kSessionKeyBytes || key[0] != kSessionKeyVersion) {
    return ProtocolError::bad_session_key;
  }
  const auto public_key = key.subspan(5 + kGroupRatchetBytes).first<kEd25519PublicKeyBytes>();
  // The signed part holds the ratchet. Verification time depends on it only through
  // SHA-512(R ‖ A ‖ signed part), which reveals nothing of it, so a copy is declassified.
  SecretBytes signed_part(key.first(kSessionExportBytes));
  ct::declassify(signed_part.span());
  // The signature is checked with the public key carried in the same data, so it shows that
  // ratchet, index and key belong together, not who sent them.
  if (!ed25519_verify_vartime(public_key, signed_part.span(),
                              key.subspan(kSessionExportBytes).first<kEd25519SignatureBytes>())) {
    return ProtocolError::bad_signature;
  }
  return read_key(key);
}

Expected<InboundGroupSession> InboundGroupSession::import_session(
    std::span<const uint8_t> exported) {
  // An export has no signature, so only length and version are checked here; its public key is the
  // one later messages are verified against.
  if (exported.size() != kSessionExportBytes || exported[0] != kSessionExportVersion) {
    return ProtocolError::bad_session_key;
  }
  return read_key(exported);
}

std::string InboundGroupSession::session_id() const { return base64_encode(signing_key_); }

Expected<GroupPlaintext> InboundGroupSession::decrypt(std::span<const uint8_t> message) {
  auto m = decode_group_message(message);
  if (!m) return m.error();
  if (!ed25519_verify_vartime(signing_key_, m->signed_part, m->signature)) {
    return ProtocolError::bad_signature;
  }
  // States before the first known index cannot be computed from it.
  if (m->message_index < initial_.index()) return ProtocolError::unknown_message_index;
  // With initial_ at 10 and latest_ at 50, message 60 starts from latest_, while a late message 20
  // has to start again from initial_.
  const bool ahead = m->message_index >= latest_.index();
  // Works on a copy, so a message that fails below leaves the session unchanged.
  GroupRatchet r = ahead ? latest_ : initial_;
  r.advance_to(m->message_index);
  const PayloadKeys keys = derive_payload_keys(r.data(), kKeysInfo);
  auto plain = check_mac_and_decrypt(keys, m->authenticated, m->mac, m->ciphertext);
  if (!plain) return plain.error();
  // Stored only once the MAC has passed, and only forwards: in the example, message 60 moves
  // latest_ to 60 and message 20 leaves it at 50.
  if (ahead) latest_ = r;
  // The same message can be decrypted again, so the index is returned for callers that need to
  // notice repeats.
  return GroupPlaintext{std::move(*plain), m->message_index};
}

std::optional<std::vector<uint8_t>> InboundGroupSession::export_at(uint32_t index) const {
  if (index < initial_.index()) return std::nullopt;
  // Takes the nearest stored state that is not past `index`, and advances a copy, so exporting
  // does not move the session.
  GroupRatchet r = index >= latest_.index() ? latest_ : initial_;
  r.advance_to(index);
  return export_layout(kSessionExportVersion, r, signing_key_);
}

Expected<std::string> InboundGroupSession::pickle(
    RandomSource& random, std::span<const uint8_t, kPickleKeyBytes> key) const {
  PickleWriter w;
  w.u32(kInboundPickleLayout);
  // Saving initial_ as well as latest_ keeps older messages readable after a reload.
  write_ratchet(w, initial_);
  write_ratchet(w, latest_);
  w.bytes(signing_key_);
  return seal_pickle(random, key, kInboundPickleKind, w.result().span());
}

Expected<InboundGroupSession> InboundGroupSession::from_pickle(
    std::span<const uint8_t, kPickleKeyBytes> key, std::string_view pickle) {
  auto plain = open_pickle(key, kInboundPickleKind, pickle);
  if (!plain) return plain.error();
  PickleReader r(plain->span());
  uint32_t layout = 0;
  if (!r.u32(layout)) return ProtocolError::bad_pickle;
  if (layout != kInboundPickleLayout) return ProtocolError::bad_pickle_version;
  InboundGroupSession s;
  // Besides damaged or leftover data, this refuses a latest_ behind initial_, an order that
  // read_key sets up and decrypt keeps.
  if (!read_ratchet(r, s.initial_) || !read_ratchet(r, s.latest_) ||
      !r.public_bytes(s.signing_key_) || !r.done() || s.latest_.index() < s.initial_.index()) {
    return ProtocolError::bad_pickle;
  }
  return s;
}

}  // namespace quvo::crypto
