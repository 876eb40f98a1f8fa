#include "kdf/argon2id.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "ct/ct.h"

namespace quvo::crypto {
namespace {

#if !defined(__linux__)
constexpr std::align_val_t kWorkAlign{4096};
#endif

// The work area. On Linux it is asked for in huge pages where the kernel grants them: the
// second half of Argon2id reads blocks all over the area, and with 4 KiB pages most of those
// reads also missed the TLB (at 64 MiB about 105 ms against 63 ms with huge pages).
Argon2Block* allocate_work(size_t blocks) {
#if defined(__linux__)
  void* p = mmap(nullptr, blocks * sizeof(Argon2Block), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)madvise(p, blocks * sizeof(Argon2Block), MADV_HUGEPAGE);  // a hint; 4 KiB pages also work
  return static_cast<Argon2Block*>(p);
#else
  // Page-aligned, so that no block straddles two pages or starts inside a cache line (in
  // WebAssembly the allocator's own alignment is 16 bytes).
  return static_cast<Argon2Block*>(
      ::operator new[](blocks * sizeof(Argon2Block), kWorkAlign, std::nothrow));
#endif
}

void release_work(Argon2Block* work, size_t blocks) {
#if defined(__linux__)
  munmap(work, blocks * sizeof(Argon2Block));
#else
  (void)blocks;
  ::operator delete[](work, kWorkAlign);
#endif
}

}  // namespace

Argon2Status argon2id(std::span<uint8_t> out, std::span<const uint8_t> password,
                      std::span<const uint8_t> salt, uint64_t m_kib, uint64_t t, uint64_t p) {
  if (m_kib > kArgon2idMaxMemoryKiB || t < kArgon2idMinPasses || t > kArgon2idMaxPasses ||
      p < kArgon2idMinLanes || p > kArgon2idMaxLanes || out.size() < kArgon2idMinOutputBytes ||
      out.size() > kArgon2idMaxOutputBytes) {
    ct::wipe(out);
    return Argon2Status::out_of_range;
  }
  const auto m32 = static_cast<uint32_t>(m_kib);
  const auto t32 = static_cast<uint32_t>(t);
  const auto p32 = static_cast<uint32_t>(p);
  // Parameter errors come before the allocation, so that a small memory cost is reported as
  // such and not as a failed allocation of nothing.
  Argon2Status status = argon2id_derive(out, password, salt, m32, t32, p32, {});
  if (status != Argon2Status::work_area_too_small) return status;

  const size_t blocks = argon2_work_blocks(m32, p32);
  Argon2Block* work = allocate_work(blocks);
  if (work == nullptr) {
    ct::wipe(out);
    return Argon2Status::allocation_failed;
  }
  status = argon2id_derive(out, password, salt, m32, t32, p32, std::span(work, blocks));
  release_work(work, blocks);  // argon2id_derive wiped it
  return status;
}

const char* argon2_status_text(Argon2Status status) {
  switch (status) {
    case Argon2Status::ok:
      return "";
    case Argon2Status::out_of_range:
      return "argon2id: parameters out of range";
    case Argon2Status::output_too_short:
      return "argon2id: output is too short";
    case Argon2Status::output_too_long:
      return "argon2id: output is too long";
    case Argon2Status::password_too_long:
      return "argon2id: password is too long";
    case Argon2Status::salt_too_short:
      return "argon2id: salt is too short (at least 8 bytes)";
    case Argon2Status::salt_too_long:
      return "argon2id: salt is too long";
    case Argon2Status::secret_too_long:
      return "argon2id: secret is too long";
    case Argon2Status::associated_too_long:
      return "argon2id: associated data is too long";
    case Argon2Status::time_too_small:
      return "argon2id: too few iterations";
    case Argon2Status::lanes_too_few:
      return "argon2id: too few lanes";
    case Argon2Status::lanes_too_many:
      return "argon2id: too many lanes";
    case Argon2Status::memory_too_little:
      return "argon2id: memory cost is too small (at least 8 KiB per lane)";
    case Argon2Status::work_area_too_small:
      return "argon2id: work area is too small";
    case Argon2Status::allocation_failed:
      return "argon2id: out of memory";
  }
  return "argon2id: failed";
}

}  // namespace quvo::crypto
