/*
 * Moves the data key between the legacy file and the credential entry and turns each failure into
 * a KeyError. Every operation resolves the legacy path first, so a path error ends it before the
 * file or the entry is touched. While the file exists it outranks the entry, which is why get and
 * set write the entry before they remove the file: a failure in between still leaves a copy of the
 * key.
 */
#include "core/db_key.h"

#include "core/utf8.h"

namespace quvo {
namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

KeyError malformed() { return KeyError{std::string(kMalformedKeyError)}; }

}  // namespace

bool is_valid_db_key(std::string_view text) {
  // 32 bytes are 256 bits, which take 43 characters of 6 bits, and one "=" fills the last group of
  // four. The size test comes first so that text[43] exists.
  if (text.size() != 44 || text[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    if (!is_base64_char(text[i])) return false;
  }
  return true;
}

KeyAnswer DbKeyCommands::get() {
  const PathResult path = legacy_path_();
  if (const auto* err = std::get_if<PathError>(&path)) return KeyError{err->text};
  const auto& file = std::get<std::filesystem::path>(path);

  auto content = files_.read(file);
  if (const auto* err = std::get_if<KeyFiles::Error>(&content)) return KeyError{err->text};
  if (const auto* text = std::get_if<std::string>(&content)) {
    if (to_valid_utf8(*text) != *text) return KeyError{"the legacy key file is not UTF-8 text"};
    const std::string key(trim_white_space(*text));
    // A malformed file ends get with an error, even when the entry holds a valid key; both stay as
    // they are.
    if (!is_valid_db_key(key)) return malformed();
    if (auto err = store_.write(key)) return KeyError{err->text};
    if (auto err = files_.remove_if_exists(file)) return KeyError{err->text};
    return std::optional<std::string>(key);
  }

  auto secret = store_.read();
  if (std::holds_alternative<CredentialStore::NoEntry>(secret)) {
    return std::optional<std::string>();
  }
  if (const auto* err = std::get_if<CredentialStore::Error>(&secret)) return KeyError{err->text};
  auto& key = std::get<std::string>(secret);
  if (!is_valid_db_key(key)) return malformed();
  return std::optional<std::string>(std::move(key));
}

KeyAnswer DbKeyCommands::set(std::string_view key) {
  const PathResult path = legacy_path_();
  if (const auto* err = std::get_if<PathError>(&path)) return KeyError{err->text};
  if (!is_valid_db_key(key)) return malformed();
  if (auto err = store_.write(key)) return KeyError{err->text};
  if (auto err = files_.remove_if_exists(std::get<std::filesystem::path>(path))) {
    return KeyError{err->text};
  }
  return std::optional<std::string>();
}

KeyAnswer DbKeyCommands::remove() {
  const PathResult path = legacy_path_();
  if (const auto* err = std::get_if<PathError>(&path)) return KeyError{err->text};
  // The file goes first: if the entry went and the file stayed, the next get would fill the entry
  // again.
  if (auto err = files_.remove_if_exists(std::get<std::filesystem::path>(path))) {
    return KeyError{err->text};
  }
  auto removed = store_.remove();
  // NoEntry is not an error here, so removing twice succeeds.
  if (const auto* err = std::get_if<CredentialStore::Error>(&removed)) return KeyError{err->text};
  return std::optional<std::string>();
}

}  // namespace quvo
