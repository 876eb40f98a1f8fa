// Constant-time check of Olm, Megolm and pickles under valgrind memcheck: every random byte the
// code draws (identity, one-time, base, ratchet and group keys) and the pickle key are marked
// secret, so memcheck reports any branch or memory index that depends on them. Results are
// declassified before they are looked at; wrong results fail the program too.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "account/account.h"
#include "ct/ct.h"
#include "group/group_session.h"
#include "random/deterministic_random.h"
#include "ratchet/session.h"

#if !defined(QUVO_CONSTTIME_CHECK)
#error "build with QUVO_CONSTTIME_CHECK so that secrets are marked for memcheck"
#endif

namespace quvo::crypto {
namespace {

// SecretRandom hands out reproducible bytes marked secret.
class SecretRandom final : public RandomSource {
 public:
  Status fill(std::span<uint8_t> out) override {
    const Status s = inner_.fill(out);
    ct::mark_secret(out);
    return s;
  }

 private:
  DeterministicRandom inner_{3};
};

int failures = 0;
void expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// opened declassifies a decrypted plaintext and compares it with `want`.
bool opened(Expected<SecretBytes>& plain, const std::string& want) {
  if (!plain.ok()) return false;
  ct::declassify(plain->span());
  return std::string(plain->data(), plain->data() + plain->size()) == want;
}

void olm() {
  SecretRandom random;
  std::array<uint8_t, kPickleKeyBytes> pickle_key{};
  pickle_key.fill(9);
  ct::mark_secret(pickle_key);

  auto alice = Account::create(random);
  auto bob = Account::create(random);
  expect(bob->generate_one_time_keys(random, 2).ok() && bob->generate_fallback_key(random).ok(),
         "key generation");
  auto reopened = Account::from_pickle(pickle_key, *bob->pickle(random, pickle_key));
  expect(reopened.ok(), "account pickle");
  auto out = alice->create_outbound_session(random, bob->curve25519_key(),
                                            reopened->one_time_keys()[0].key);
  auto m0 = out->encrypt(random, bytes_of("first"));
  auto in = reopened->create_inbound_session(alice->curve25519_key(), m0->body);
  expect(in.ok(), "inbound session");
  ct::declassify(in->plaintext.span());
  // Several turns, one message delivered late, and a pickle in the middle.
  for (int round = 0; round < 3; ++round) {
    auto late = in->session.encrypt(random, bytes_of("late"));
    auto b = in->session.encrypt(random, bytes_of("to alice"));
    auto pb = out->decrypt(b->type, b->body);
    expect(opened(pb, "to alice"), "reply");
    auto pl = out->decrypt(late->type, late->body);
    expect(opened(pl, "late"), "late reply");
    auto a = out->encrypt(random, bytes_of("to bob"));
    auto restored = Session::from_pickle(pickle_key, *in->session.pickle(random, pickle_key));
    auto pa = restored->decrypt(a->type, a->body);
    expect(opened(pa, "to bob"), "message after pickle");
    in->session = std::move(*restored);
  }
  auto sig = alice->sign(bytes_of("signed"));
  expect(ed25519_verify_vartime(alice->ed25519_key(), bytes_of("signed"), sig), "signature");
}

void megolm() {
  SecretRandom random;
  std::array<uint8_t, kPickleKeyBytes> pickle_key{};
  ct::mark_secret(pickle_key);
  auto out = OutboundGroupSession::create(random);
  auto key = out->session_key();
  auto in = InboundGroupSession::from_session_key(key);
  expect(in.ok(), "session key");
  for (int i = 0; i < 300; ++i) {
    auto m = out->encrypt(bytes_of("group " + std::to_string(i)));
    if (i % 97 != 0) continue;  // decrypt a few, with jumps between them
    auto p = in->decrypt(m);
    expect(p.ok(), "group decrypt");
    ct::declassify(p->plaintext.span());
  }
  auto again = InboundGroupSession::from_pickle(pickle_key, *in->pickle(random, pickle_key));
  auto exported = again->export_at(250);
  expect(exported.has_value(), "export");
  auto restored = OutboundGroupSession::from_pickle(pickle_key, *out->pickle(random, pickle_key));
  expect(restored.ok() && restored->message_index() == 300, "outbound pickle");
}

}  // namespace
}  // namespace quvo::crypto

int main() {
  quvo::crypto::olm();
  quvo::crypto::megolm();
  std::printf("%s\n", quvo::crypto::failures == 0 ? "ok" : "failures");
  return quvo::crypto::failures == 0 ? 0 : 1;
}
