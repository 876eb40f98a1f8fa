/*
 * Turns protocol error codes into short fixed phrases, with one switch and a generic text for
 * values that match no case.
 */
#include "protocol/error.h"

namespace quvo::crypto {

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed.
const char* error_reason(ProtocolError error) {
  // Without a default label, compilers that check switches over enums can warn when an enumerator
  // has no case.
  switch (error) {
    case ProtocolError::bad_base64:
      return "invalid base64";
    case ProtocolError::bad_key_length:
      return "bad key length";
    case ProtocolError::bad_key:
      return "unusable key";
    case ProtocolError::bad_message_version:
      return "unknown message version";
    case ProtocolError::bad_message_format:
      return "malformed message";
    case ProtocolError::bad_message_mac:
      return "bad message MAC";
    case ProtocolError::bad_message_key_id:
      return "unknown ratchet key";
    case ProtocolError::unknown_one_time_key:
      return "unknown one-time key";
    case ProtocolError::identity_mismatch:
      return "sender identity key does not match";
    case ProtocolError::session_mismatch:
      return "message belongs to another session";
    case ProtocolError::too_many_skipped:
      return "message index too far ahead";
    case ProtocolError::unknown_message_index:
      return "unknown message index";
    case ProtocolError::bad_signature:
      return "bad signature";
    case ProtocolError::bad_session_key:
      return "malformed session key";
    case ProtocolError::bad_pickle_version:
      return "unknown pickle version";
    // A MAC mismatch looks the same for a wrong key and for altered data, so the text names both.
    case ProtocolError::bad_pickle_mac:
      return "wrong pickle key or damaged pickle";
    case ProtocolError::bad_pickle:
      return "corrupted pickle";
    case ProtocolError::random_failed:
      return "random source failed";
  }
  return "unknown error";
}

}  // namespace quvo::crypto
