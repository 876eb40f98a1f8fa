// Wire formats of Olm and Megolm messages: a version byte, then protobuf-style fields (tag =
// field << 3 | wire type), then MACs and signatures at fixed offsets from the end. Decoders take
// fields in any order, keep the last of repeated fields and skip unknown ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/error.h"

namespace quvo::crypto {

inline constexpr uint8_t kOlmMessageVersion = 3;
inline constexpr uint8_t kGroupMessageVersion = 3;
inline constexpr size_t kMessageMacBytes = 8;
inline constexpr size_t kMessageKeyBytes = 32;
inline constexpr size_t kGroupSignatureBytes = 64;

// NormalMessageView points into a decoded normal (type 1) message.
struct NormalMessageView {
  std::span<const uint8_t, kMessageKeyBytes> ratchet_key;
  uint32_t chain_index;
  std::span<const uint8_t> ciphertext;
  std::span<const uint8_t> authenticated;  // everything the MAC covers
  std::span<const uint8_t, kMessageMacBytes> mac;
};

// PreKeyMessageView points into a decoded pre-key (type 0) message.
struct PreKeyMessageView {
  std::span<const uint8_t, kMessageKeyBytes> one_time_key;
  std::span<const uint8_t, kMessageKeyBytes> base_key;
  std::span<const uint8_t, kMessageKeyBytes> identity_key;
  std::span<const uint8_t> message;  // the inner normal message
};

// GroupMessageView points into a decoded Megolm message.
struct GroupMessageView {
  uint32_t message_index;
  std::span<const uint8_t> ciphertext;
  std::span<const uint8_t> authenticated;  // what the MAC covers
  std::span<const uint8_t, kMessageMacBytes> mac;
  std::span<const uint8_t> signed_part;  // what the signature covers
  std::span<const uint8_t, kGroupSignatureBytes> signature;
};

// decode_* fail with bad_message_version or bad_message_format; the views borrow `in`.
Expected<NormalMessageView> decode_normal_message(std::span<const uint8_t> in);
Expected<PreKeyMessageView> decode_pre_key_message(std::span<const uint8_t> in);
Expected<GroupMessageView> decode_group_message(std::span<const uint8_t> in);

// encode_normal_message lays out a normal message with `kMessageMacBytes` zero bytes at the end for
// the caller's MAC.
std::vector<uint8_t> encode_normal_message(std::span<const uint8_t, kMessageKeyBytes> ratchet_key,
                                           uint32_t chain_index,
                                           std::span<const uint8_t> ciphertext);

std::vector<uint8_t> encode_pre_key_message(std::span<const uint8_t, kMessageKeyBytes> one_time_key,
                                            std::span<const uint8_t, kMessageKeyBytes> base_key,
                                            std::span<const uint8_t, kMessageKeyBytes> identity_key,
                                            std::span<const uint8_t> message);

// encode_group_message lays out a Megolm message with room for the MAC and the signature.
std::vector<uint8_t> encode_group_message(uint32_t message_index,
                                          std::span<const uint8_t> ciphertext);

}  // namespace quvo::crypto
