#pragma once

#include <chrono>
#include <string>

#include "platform/credential_store.h"

namespace quvo {

// KeychainStore is CredentialStore on the Secret Service, spoken to through libsecret. It tells
// a missing entry apart from a store that is absent, stays locked or whose prompt was dismissed:
// only a search that finds no item at all answers NoEntry. Calls block their (worker) thread:
// a store that does not answer is given up after `wait`; an unlock or keyring-creation prompt
// waits for the person to answer it. No insecure fallback: without a store every call fails.
// Entries are those written by earlier versions (schema "org.qt.keychain": user, server, type).
class KeychainStore : public CredentialStore {
 public:
  KeychainStore(std::string service, std::string user,
                std::chrono::milliseconds wait = std::chrono::minutes(2));

  std::variant<std::string, NoEntry, Error> read() override;
  std::optional<Error> write(std::string_view secret) override;
  std::variant<std::monostate, NoEntry, Error> remove() override;

 private:
  std::string service_;
  std::string user_;
  std::chrono::milliseconds wait_;
};

// end_credential_store_waits cancels every call waiting on the store, now and later: the
// program is ending. (A call inside a prompt may still not return; the caller must not wait
// for it.)
void end_credential_store_waits();

}  // namespace quvo
