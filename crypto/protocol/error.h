// ProtocolError: why an Olm or Megolm operation failed. The reasons are public (they reach the
// page as the text after ": "), so they may be as specific as helps a developer.
#pragma once

#include <optional>
#include <utility>

namespace quvo::crypto {

enum class ProtocolError {
  bad_base64,             // input text is not unpadded standard Base64
  bad_key_length,         // a key of the wrong length
  bad_key,                // a key that gives a low-order shared secret
  bad_message_version,    // unknown message version byte
  bad_message_format,     // truncated, missing fields or wrong field lengths
  bad_message_mac,        // the message does not authenticate
  bad_message_key_id,     // no chain for the message's ratchet key
  unknown_one_time_key,   // the pre-key message names a one-time key the account lacks
  identity_mismatch,      // the pre-key message names another sender identity
  session_mismatch,       // a pre-key message made for another session
  too_many_skipped,       // the chain index jumps too far ahead
  unknown_message_index,  // a replayed or forgotten message, or below the first known index
  bad_signature,          // a Megolm message or session key with a wrong signature
  bad_session_key,        // a malformed Megolm session key or export
  bad_pickle_version,     // a pickle of an unknown version
  bad_pickle_mac,         // wrong pickle key or a damaged pickle
  bad_pickle,             // a pickle whose content does not parse
  random_failed,          // the random source did not deliver
};

// error_reason is the short text that follows ": " in the page's error message.
const char* error_reason(ProtocolError error);

// Expected holds either a value or the reason it could not be made.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}   // NOLINT: implicit by design
  Expected(ProtocolError error) : error_(error) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  ProtocolError error() const { return error_; }

 private:
  std::optional<T> value_;
  ProtocolError error_ = ProtocolError::bad_pickle;
};

// Done is the value of an operation that produces nothing but can fail.
struct Done {};

}  // namespace quvo::crypto
