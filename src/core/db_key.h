#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/key_files.h"
#include "platform/credential_store.h"

namespace quvo {

// The credential's user name; its service name is the application identifier.
inline constexpr std::string_view kDbKeyUser = "local-db-key";

// The only error text of the data-key commands' own making.
inline constexpr std::string_view kMalformedKeyError = "local key: malformed";

// is_valid_db_key answers whether `text`, as given, is the standard Base64
// text of 32 bytes: 43 characters of A-Z, a-z, 0-9, "+", "/", then "=".
bool is_valid_db_key(std::string_view text);

// KeyAnswer is a command's answer: a key (or none), or one error text.
struct KeyError {
  std::string text;
};
using KeyAnswer = std::variant<std::optional<std::string>, KeyError>;

// DbKeyCommands are the bodies of keychain_get, keychain_set and
// keychain_delete over the credential entry and the legacy key file (a
// plain copy of the key that older installations left in the data folder).
// They take no lock; the store and the file system arbitrate.
class DbKeyCommands {
 public:
  DbKeyCommands(CredentialStore& store, KeyFiles& files, std::function<PathResult()> legacy_path)
      : store_(store), files_(files), legacy_path_(std::move(legacy_path)) {}

  // get moves a valid legacy key into the entry (write, then delete the
  // file) and answers it; else answers the entry's key, or none.
  KeyAnswer get();
  // set stores `key` and then removes any legacy file, so that a stale key
  // can never come back over the new one.
  KeyAnswer set(std::string_view key);
  // remove deletes the legacy file and then the entry.
  KeyAnswer remove();

 private:
  CredentialStore& store_;
  KeyFiles& files_;
  std::function<PathResult()> legacy_path_;
};

}  // namespace quvo
