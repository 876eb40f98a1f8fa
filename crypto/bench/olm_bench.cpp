// Olm and Megolm: ours beside Debian's libolm (random bytes for both from the system source).
// Run all figures with ratios, the WebAssembly build in Node included: crypto/bench/bench.sh
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "account/account.h"
#include "group/group_session.h"
#include "interop/libolm_peer.h"
#include "protocol/base64.h"
#include "random/random_source.h"
#include "ratchet/session.h"

namespace quvo::crypto {
namespace {

using peer::Bytes;

const std::string kText(64, 'm');  // a short chat message
// The span points into kText, which lives for the whole program, so callers may keep it.
std::span<const uint8_t> text_bytes() {
  return {reinterpret_cast<const uint8_t*>(kText.data()), kText.size()};
}

// The libolm peers take random bytes as an argument where our sessions take a RandomSource, so
// their benchmarks draw the bytes through this helper.
Bytes random_bytes(size_t n) {
  Bytes b(n);
  SystemRandom r;
  if (r.fill(b) != Status::ok) b.assign(n, 1);
  return b;
}

// One iteration is two round trips: Alice to Bob and back, each reply turning the ratchet.
void OlmRoundTrip_ours(benchmark::State& state) {
  SystemRandom random;
  Account alice = std::move(*Account::create(random)), bob = std::move(*Account::create(random));
  (void)bob.generate_one_time_keys(random, 1);
  Session a = std::move(
      *alice.create_outbound_session(random, bob.curve25519_key(), bob.one_time_keys()[0].key));
  auto first = a.encrypt(random, text_bytes());
  // Creating the inbound session also decrypts the first message, so no separate decrypt is needed
  // here, unlike in the libolm version.
  Session b = std::move(bob.create_inbound_session(alice.curve25519_key(), first->body)->session);
  for (auto _ : state) {
    // Bob goes first because Alice sent last. Strict alternation makes every message a reply, so
    // each encrypt needs a new ratchet key; two messages in a row from one side would measure a
    // cheaper path.
    auto m1 = b.encrypt(random, text_bytes());
    benchmark::DoNotOptimize(a.decrypt(m1->type, m1->body).ok());
    auto m2 = a.encrypt(random, text_bytes());
    benchmark::DoNotOptimize(b.decrypt(m2->type, m2->body).ok());
  }
  // Two items an iteration: one message in each direction, both encrypted and decrypted.
  state.SetItemsProcessed(2 * state.iterations());
}

void OlmRoundTrip_libolm(benchmark::State& state) {
  peer::PeerAccount alice(random_bytes(64)), bob(random_bytes(64));
  bob.generate_one_time_keys(1, random_bytes(32));
  const std::string bob_json = bob.identity_keys(), otks = bob.one_time_keys();
  // The JSON starts with {"curve25519":", which is 15 characters, and a 32-byte key is 43
  // characters of unpadded Base64.
  const std::string bob_key = bob_json.substr(15, 43);
  // The key id starts at offset 16. The search finds the quote, colon and quote after it, and the
  // 3 skips them; a six-character id puts the key at offset 25.
  const std::string otk = otks.substr(otks.find("\":\"", 16) + 3, 43);
  const std::string alice_key = alice.identity_keys().substr(15, 43);
  peer::PeerSession a, b;
  a.create_outbound(alice, bob_key, otk, random_bytes(64));
  const auto first = a.encrypt(kText, random_bytes(a.random_length()));
  b.create_inbound(bob, alice_key, first.body);
  b.decrypt(first.type, first.body);
  for (auto _ : state) {
    // The length is asked for each time because it depends on whether the ratchet must turn.
    // Drawing the bytes is timed, as it is inside our encrypt.
    const auto m1 = b.encrypt(kText, random_bytes(b.random_length()));
    benchmark::DoNotOptimize(a.decrypt(m1.type, m1.body));
    const auto m2 = a.encrypt(kText, random_bytes(a.random_length()));
    benchmark::DoNotOptimize(b.decrypt(m2.type, m2.body));
  }
  state.SetItemsProcessed(2 * state.iterations());
}

void MegolmEncrypt_ours(benchmark::State& state) {
  SystemRandom random;
  auto out = OutboundGroupSession::create(random);
  // Encrypting advances the Megolm ratchet, so each iteration uses the next message index and not
  // the same key again.
  for (auto _ : state) benchmark::DoNotOptimize(out->encrypt(text_bytes()));
  state.SetItemsProcessed(state.iterations());
}

void MegolmEncrypt_libolm(benchmark::State& state) {
  peer::PeerOutboundGroup out(random_bytes(160));
  for (auto _ : state) benchmark::DoNotOptimize(out.encrypt(kText));
  state.SetItemsProcessed(state.iterations());
}

void MegolmDecrypt_ours(benchmark::State& state) {
  SystemRandom random;
  auto out = OutboundGroupSession::create(random);
  // The session key is taken before encrypting. An inbound session cannot go back to an index
  // earlier than its start, so exporting it afterwards would make the message undecryptable.
  auto in = InboundGroupSession::from_session_key(out->session_key());
  const auto message = out->encrypt(text_bytes());
  // The same message is decrypted each time, so the index and the ratchet work stay constant.
  for (auto _ : state) benchmark::DoNotOptimize(in->decrypt(message).ok());
  state.SetItemsProcessed(state.iterations());
}

void MegolmDecrypt_libolm(benchmark::State& state) {
  peer::PeerOutboundGroup out(random_bytes(160));
  peer::PeerInboundGroup in;
  // Exported before the message is encrypted, for the same reason as in MegolmDecrypt_ours.
  in.init(out.session_key());
  const std::string message = out.encrypt(kText);
  for (auto _ : state) benchmark::DoNotOptimize(in.decrypt(message));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OlmRoundTrip_ours);
BENCHMARK(OlmRoundTrip_libolm);
BENCHMARK(MegolmEncrypt_ours);
BENCHMARK(MegolmEncrypt_libolm);
BENCHMARK(MegolmDecrypt_ours);
BENCHMARK(MegolmDecrypt_libolm);

}  // namespace
}  // namespace quvo::crypto
