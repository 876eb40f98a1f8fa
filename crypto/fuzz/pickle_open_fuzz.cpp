// Pickles: arbitrary sealed texts must fail cleanly, and arbitrary plaintexts sealed under the
// right key (the first byte picks the kind) must either load or fail, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/account.h"
#include "group/group_session.h"
#include "protocol/pickle.h"
#include "random/deterministic_random.h"
#include "ratchet/session.h"

using namespace quvo::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<uint8_t, kPickleKeyBytes> kKey = {1};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Account::from_pickle(kKey, text);
  (void)Session::from_pickle(kKey, text);
  (void)InboundGroupSession::from_pickle(kKey, text);
  if (size == 0) return 0;

  static constexpr std::string_view kKinds[] = {"Account", "Session", "OutboundGroupSession",
                                                "InboundGroupSession"};
  const std::string_view kind = kKinds[data[0] % 4];
  DeterministicRandom random(size);
  auto sealed = seal_pickle(random, kKey, kind, std::span<const uint8_t>(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0:
      (void)Account::from_pickle(kKey, *sealed);
      break;
    case 1:
      (void)Session::from_pickle(kKey, *sealed);
      break;
    case 2:
      (void)OutboundGroupSession::from_pickle(kKey, *sealed);
      break;
    case 3:
      (void)InboundGroupSession::from_pickle(kKey, *sealed);
      break;
  }
  return 0;
}
