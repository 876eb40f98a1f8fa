// Runs X25519 and Ed25519 key generation and signing on secrets that memcheck treats as
// undefined (QUVO_CONSTTIME_CHECK): valgrind then reports every branch or memory index that
// depends on them. Registered with ctest under valgrind --error-exitcode=1.
#include <array>
#include <cstdint>
#include <cstdio>

#include "ct/ct.h"
#include "curve/ed25519.h"
#include "curve/x25519.h"

namespace {

using namespace quvo::crypto;

int run() {
  std::array<uint8_t, kX25519KeyBytes> scalar, peer, out;
  for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(i * 7 + 1);
  x25519_public_key(peer, std::array<uint8_t, kX25519KeyBytes>{42});

  ct::mark_secret(scalar);
  x25519_public_key(out, scalar);
  const Status st = x25519(out, scalar, peer);
  std::array<uint8_t, kX25519KeyBytes> pub, shared;
  const Status st_with = x25519_with_public_key(pub, shared, scalar, peer);

  std::array<uint8_t, kEd25519SeedBytes> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 5);
  ct::mark_secret(seed);
  const Ed25519KeyPair key(seed);
  std::array<uint8_t, kEd25519SignatureBytes> sig;
  const uint8_t msg[] = {'c', 't'};
  key.sign(sig, msg);

  // The results are public; only the checked code had to keep them secret.
  ct::declassify(sig);
  ct::declassify(out);
  ct::declassify(pub);
  ct::declassify(shared);
  const bool ok = st == Status::ok && st_with == Status::ok && shared == out &&
                  ed25519_verify_vartime(key.public_key(), msg, sig);
  std::printf("%s\n", ok ? "ok" : "unexpected result");
  return ok ? 0 : 1;
}

}  // namespace

int main() { return run(); }
