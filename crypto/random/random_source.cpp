/*
 * Fills a buffer with system randomness completely or not at all: the build picks the host import
 * or getrandom, and a failure of either ends in the same wipe and error.
 */
#include "random/random_source.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__wasm__)
// The host page fills the buffer from crypto.getRandomValues; it returns 0 on success.
extern "C" __attribute__((import_module("env"), import_name("quvo_random_bytes"))) int
quvo_random_bytes(uint8_t* out, size_t len);
#else
#include <sys/random.h>
#endif

#include "ct/ct.h"

namespace quvo::crypto {

Status SystemRandom::fill(std::span<uint8_t> out) {
#if defined(__wasm__)
  if (quvo_random_bytes(out.data(), out.size()) == 0) return Status::ok;
#else
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so each call resumes at `done`; EINTR alone
    // leads to a retry.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (done == out.size()) return Status::ok;
#endif
  ct::wipe(out);
  return Status::random_failed;
}

}  // namespace quvo::crypto
