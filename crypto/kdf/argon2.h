// Argon2id, version 0x13 (RFC 9106), over a work area that the caller provides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quvo::crypto {

inline constexpr size_t kArgon2BlockBytes = 1024;
inline constexpr uint32_t kArgon2Version = 0x13;
inline constexpr size_t kArgon2MinOutputBytes = 4;
inline constexpr size_t kArgon2MinSaltBytes = 8;
inline constexpr uint32_t kArgon2MinMemoryKiBPerLane = 8;
inline constexpr uint32_t kArgon2MaxLanes = 0xffffff;

// One 1 KiB block of Argon2 memory.
struct Argon2Block {
  std::array<uint64_t, kArgon2BlockBytes / 8> v;
};

// Argon2Status names the limit that a derivation broke; the parameters are public, so each
// limit gets its own value, as the Argon2 reference does.
// clang-format 14 misreads the attribute on the enum.
// clang-format off
enum class [[nodiscard]] Argon2Status {
  ok,
  out_of_range,         // outside the crypto module's own limits (see argon2id.h)
  output_too_short,     // under 4 bytes
  output_too_long,      // over 2^32 - 1 bytes
  password_too_long,    // over 2^32 - 1 bytes
  salt_too_short,       // under 8 bytes
  salt_too_long,        // over 2^32 - 1 bytes
  secret_too_long,      // over 2^32 - 1 bytes
  associated_too_long,  // over 2^32 - 1 bytes
  time_too_small,       // no iterations
  lanes_too_few,        // no lanes
  lanes_too_many,       // over 2^24 - 1 lanes
  memory_too_little,    // under 8 KiB per lane
  work_area_too_small,  // the caller's work area holds fewer blocks than the memory cost needs
  allocation_failed,    // the work area could not be allocated
};
// clang-format on

// argon2_set_portable_fill makes later derivations use the portable block fill even where a
// vector one is built in, so that tests can compare the two; returns the previous setting. Not
// for use while a derivation runs.
bool argon2_set_portable_fill(bool on);

// argon2_work_blocks returns how many blocks a derivation with `m_kib` KiB and `lanes` lanes
// uses: m_kib rounded down to a multiple of 4 * lanes.
size_t argon2_work_blocks(uint32_t m_kib, uint32_t lanes);

// argon2id_derive writes the Argon2id tag of `password` and `salt` (with the optional secret key
// and associated data of RFC 9106 section 3.1) under memory `m_kib`, `t` passes and `lanes` lanes
// to `out`, whose length is the tag length. `work` must hold at least argon2_work_blocks(m_kib,
// lanes) blocks; it is wiped before returning. On failure `out` is zeroed and the status names the
// broken limit.
[[nodiscard]] Argon2Status argon2id_derive(std::span<uint8_t> out,
                                           std::span<const uint8_t> password,
                                           std::span<const uint8_t> salt, uint32_t m_kib,
                                           uint32_t t, uint32_t lanes, std::span<Argon2Block> work,
                                           std::span<const uint8_t> secret = {},
                                           std::span<const uint8_t> associated = {});

}  // namespace quvo::crypto
