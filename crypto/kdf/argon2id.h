// argon2id: the crypto module's Argon2id derivation, with its parameter limits, the allocation of
// its work area, and the texts of its failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kdf/argon2.h"

namespace quvo::crypto {

inline constexpr uint64_t kArgon2idMaxMemoryKiB = 1048576;
inline constexpr uint64_t kArgon2idMinPasses = 1;
inline constexpr uint64_t kArgon2idMaxPasses = 16;
inline constexpr uint64_t kArgon2idMinLanes = 1;
inline constexpr uint64_t kArgon2idMaxLanes = 4;
inline constexpr size_t kArgon2idMinOutputBytes = 16;
inline constexpr size_t kArgon2idMaxOutputBytes = 64;

// argon2id derives out.size() bytes from `password` and `salt` with memory `m_kib` KiB, `t`
// passes and `p` lanes. It refuses with Argon2Status::out_of_range a memory cost above
// 1048576 KiB, passes outside 1 to 16, lanes outside 1 to 4 or an output outside 16 to 64 bytes;
// Argon2's own limits give their own status. The work area is allocated here, wiped and freed
// before returning. On failure `out` is zeroed.
[[nodiscard]] Argon2Status argon2id(std::span<uint8_t> out, std::span<const uint8_t> password,
                                    std::span<const uint8_t> salt, uint64_t m_kib, uint64_t t,
                                    uint64_t p);

// argon2_status_text is the error text of a failed derivation, as the page shows it.
const char* argon2_status_text(Argon2Status status);

}  // namespace quvo::crypto
