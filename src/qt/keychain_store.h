#pragma once

#include <QString>

#include "platform/credential_store.h"

namespace quvo {

// KeychainStore is CredentialStore on QtKeychain (the Secret Service on
// Linux). Jobs run on the application's main thread, where the store's
// replies arrive; a caller on another thread waits for its job, a caller on
// the main thread spins a local event loop. No insecure fallback: without a
// store every call fails.
class KeychainStore : public CredentialStore {
 public:
  KeychainStore(QString service, QString user);

  std::variant<std::string, NoEntry, Error> read() override;
  std::optional<Error> write(std::string_view secret) override;
  std::variant<std::monostate, NoEntry, Error> remove() override;

 private:
  QString service_;
  QString user_;
};

}  // namespace quvo
