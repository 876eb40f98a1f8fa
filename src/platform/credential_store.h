#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quvo {

// CredentialStore is one entry of the system's credential store, opened
// for a fixed service and user name. Absence of the entry is told apart
// from every failure of the store. Safe to call from any thread.
class CredentialStore {
 public:
  struct NoEntry {};
  struct Error {
    std::string text;  // the store client's own error text
  };

  virtual ~CredentialStore() = default;
  virtual std::variant<std::string, NoEntry, Error> read() = 0;
  // write stores `secret`, replacing any earlier one.
  virtual std::optional<Error> write(std::string_view secret) = 0;
  virtual std::variant<std::monostate, NoEntry, Error> remove() = 0;
};

}  // namespace quvo
