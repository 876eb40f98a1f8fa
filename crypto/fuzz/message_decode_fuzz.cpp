// Hostile Olm and Megolm messages: every decoder, and the decrypt paths of live sessions and an
// account, must refuse malformed input without crashing, overrunning or stalling.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "account/account.h"
#include "group/group_session.h"
#include "protocol/base64.h"
#include "protocol/message_codec.h"
#include "random/deterministic_random.h"
#include "ratchet/session.h"

namespace {

using namespace quvo::crypto;

// Two accounts with an Olm session in each direction of use, plus an inbound group session, so
// that inputs reach the decrypt code behind real keys. Members are initialised in declaration
// order, so `random` must stay above the accounts created from it.
struct Fixture {
  DeterministicRandom random{1};
  Account alice = std::move(*Account::create(random));
  Account bob = std::move(*Account::create(random));
  std::optional<Session> outbound, inbound;
  std::optional<InboundGroupSession> group;

  Fixture() {
    (void)bob.generate_one_time_keys(random, 2);
    (void)bob.generate_fallback_key(random);
    // Needs a one-time key of bob's, so the keys have to be generated first.
    outbound = std::move(
        *alice.create_outbound_session(random, bob.curve25519_key(), bob.one_time_keys()[0].key));
    // The inbound session can only be built from a message that alice's new session has sent; an
    // empty plaintext is enough.
    const auto first = outbound->encrypt(random, std::span<const uint8_t>());
    inbound = std::move(bob.create_inbound_session(alice.curve25519_key(), first->body)->session);
    auto out = OutboundGroupSession::create(random);
    group = std::move(*InboundGroupSession::from_session_key(out->session_key()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for all later ones, which spares each run the key
  // generation.
  static Fixture f;
  // Every entry point gets the same bytes and its result is dropped: refusing is fine, and only a
  // crash, sanitizer report or timeout counts as a finding.
  const std::span<const uint8_t> in(data, size);
  (void)decode_normal_message(in);
  (void)decode_pre_key_message(in);
  (void)decode_group_message(in);
  (void)f.inbound->decrypt(OlmMessageType::normal, in);
  (void)f.inbound->decrypt(OlmMessageType::pre_key, in);
  (void)f.outbound->decrypt(OlmMessageType::normal, in);
  (void)f.outbound->matches_pre_key(nullptr, in);
  (void)f.group->decrypt(in);
  (void)f.bob.create_inbound_session(f.alice.curve25519_key(), in);
  (void)InboundGroupSession::from_session_key(in);
  (void)InboundGroupSession::import_session(in);
  (void)base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
