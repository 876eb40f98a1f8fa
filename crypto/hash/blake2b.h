// BLAKE2b with variable output and optional key (RFC 7693).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "status.h"

namespace quvo::crypto {

inline constexpr size_t kBlake2bMaxDigestBytes = 64;
inline constexpr size_t kBlake2bMaxKeyBytes = 64;
inline constexpr size_t kBlake2bBlockBytes = 128;

// Blake2b hashes a message given in pieces. init() must succeed before update() and finish().
// The state is wiped on destruction and by finish().
class Blake2b {
 public:
  Blake2b() = default;
  ~Blake2b();
  Blake2b(const Blake2b&) = default;
  Blake2b& operator=(const Blake2b&) = default;

  // init starts a hash of `digest_len` bytes under `key` (empty for none). Returns
  // Status::bad_length when `digest_len` is outside 1 to 64 or `key` is longer than 64 bytes.
  [[nodiscard]] Status init(size_t digest_len, std::span<const uint8_t> key = {});
  void update(std::span<const uint8_t> in);
  // finish writes the first `digest_len` bytes of the digest; `out` must be that long.
  void finish(std::span<uint8_t> out);

 private:
  std::array<uint64_t, 8> h_{};
  std::array<uint8_t, kBlake2bBlockBytes> buf_{};
  size_t buf_len_ = 0;
  std::array<uint64_t, 2> t_{};  // byte counter, 128 bits, low word first
  size_t digest_len_ = 0;
};

// blake2b writes the digest of `in` under `key` to `out`, whose length is the digest length.
// Returns Status::bad_length, with `out` zeroed, for a digest outside 1 to 64 bytes or a key over
// 64 bytes.
[[nodiscard]] Status blake2b(std::span<uint8_t> out, std::span<const uint8_t> in,
                             std::span<const uint8_t> key = {});

// blake2b_set_portable makes later hashes use the portable compression even where one built for
// this processor is chosen, so that tests can compare the two; returns the previous setting. Not
// for use while another thread hashes.
bool blake2b_set_portable(bool on);

}  // namespace quvo::crypto
