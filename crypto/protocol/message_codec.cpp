/*
 * Turns Olm and Megolm messages into bytes and back without doing any cryptography itself.
 * Decoding checks the version byte, sets aside the fixed-size trailer where the format has one,
 * and lets read_fields gather what lies between before the required fields are picked out. The
 * views it returns point into the input buffer, so that buffer must outlive them. Encoding writes
 * fields in ascending order and, for normal and group messages, leaves a zeroed trailer to be
 * filled in afterwards.
 */
#include "protocol/message_codec.h"

#include <optional>

namespace quvo::crypto {
namespace {

// A fixed-extent span cannot be default-constructed, so the decoders start their key spans here.
// key_field replaces each one before a decode succeeds, so no returned view points at this array.
constexpr uint8_t kNoKey[kMessageKeyBytes] = {};

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Writes seven bits per byte, lowest group first, with the top bit set on all but the last byte:
// 300 becomes 0xac 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_bytes(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> bytes) {
  out.push_back(tag);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// FieldReader walks the fields of one message body.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> in) : in_(in) {}

  bool done() const { return pos_ == in_.size(); }

  // next reads one field; false when the body is malformed.
  bool next(uint64_t& field, uint8_t& type, uint64_t& number, std::span<const uint8_t>& bytes) {
    uint64_t tag;
    if (!varint(tag)) return false;
    field = tag >> 3;
    type = static_cast<uint8_t>(tag & 7);
    switch (type) {
      case kVarint:
        return varint(number);
      case kBytes: {
        uint64_t len;
        // Comparing len with the bytes left, rather than adding it to pos_, keeps a huge 64-bit
        // length from wrapping round.
        if (!varint(len) || len > in_.size() - pos_) return false;
        bytes = in_.subspan(pos_, static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return true;
      }
      case kFixed64:
        return skip(8);
      case kFixed32:
        return skip(4);
      // The remaining wire types have no length this reader knows, so it cannot step over them and
      // must refuse the body.
      default:
        return false;
    }
  }

 private:
  bool varint(uint64_t& v) {
    v = 0;
    // Reads at most ten bytes, at shifts 0 to 63; if the tenth still has its top bit set, the
    // varint fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == in_.size()) return false;
      const uint8_t b = in_[pos_++];
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool skip(size_t n) {
    if (n > in_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Fields collects the values of fields 1 to 4 of a body.
struct Fields {
  std::optional<std::span<const uint8_t>> bytes[5];
  std::optional<uint64_t> number[5];
};

bool read_fields(std::span<const uint8_t> body, Fields& f) {
  FieldReader r(body);
  while (!r.done()) {
    uint64_t field, number = 0;
    uint8_t type;
    std::span<const uint8_t> bytes;
    if (!r.next(field, type, number, bytes)) return false;
    if (field >= 1 && field <= 4) {
      // A known field sent with another wire type never reaches the slot its decoder looks in, so
      // it counts as missing.
      if (type == kBytes) f.bytes[field] = bytes;
      if (type == kVarint) f.number[field] = number;
    }
  }
  return true;
}

bool key_field(const Fields& f, int field, std::span<const uint8_t, kMessageKeyBytes>& out) {
  if (!f.bytes[field] || f.bytes[field]->size() != kMessageKeyBytes) return false;
  out = f.bytes[field]->first<kMessageKeyBytes>();
  return true;
}

bool index_field(const Fields& f, int field, uint32_t& out) {
  // A varint can carry 64 bits. A value such as 2^32 is refused here, because the cast would turn
  // it into 0.
  if (!f.number[field] || *f.number[field] > UINT32_MAX) return false;
  out = static_cast<uint32_t>(*f.number[field]);
  return true;
}

}  // namespace

Expected<NormalMessageView> decode_normal_message(std::span<const uint8_t> in) {
  if (in.empty()) return ProtocolError::bad_message_format;
  if (in[0] != kOlmMessageVersion) return ProtocolError::bad_message_version;
  // Keeps the subtraction below from wrapping. A message of exactly nine bytes passes with an
  // empty body and then fails for its missing fields.
  if (in.size() < 1 + kMessageMacBytes) return ProtocolError::bad_message_format;
  const size_t body_end = in.size() - kMessageMacBytes;
  Fields f;
  if (!read_fields(in.subspan(1, body_end - 1), f)) return ProtocolError::bad_message_format;
  std::span<const uint8_t, kMessageKeyBytes> ratchet_key(kNoKey);
  uint32_t index = 0;
  if (!key_field(f, 1, ratchet_key) || !index_field(f, 2, index) || !f.bytes[4]) {
    return ProtocolError::bad_message_format;
  }
  return NormalMessageView{ratchet_key, index, *f.bytes[4], in.first(body_end),
                           in.subspan(body_end).first<kMessageMacBytes>()};
}

Expected<PreKeyMessageView> decode_pre_key_message(std::span<const uint8_t> in) {
  if (in.empty()) return ProtocolError::bad_message_format;
  if (in[0] != kOlmMessageVersion) return ProtocolError::bad_message_version;
  Fields f;
  // No trailer is cut off, because this outer layout has no MAC of its own. The inner message in
  // field 4 is handed on undecoded and needs its own call to decode_normal_message.
  if (!read_fields(in.subspan(1), f)) return ProtocolError::bad_message_format;
  const std::span<const uint8_t, kMessageKeyBytes> placeholder(kNoKey);
  PreKeyMessageView v{placeholder, placeholder, placeholder, {}};
  if (!key_field(f, 1, v.one_time_key) || !key_field(f, 2, v.base_key) ||
      !key_field(f, 3, v.identity_key) || !f.bytes[4]) {
    return ProtocolError::bad_message_format;
  }
  v.message = *f.bytes[4];
  return v;
}

Expected<GroupMessageView> decode_group_message(std::span<const uint8_t> in) {
  if (in.empty()) return ProtocolError::bad_message_format;
  if (in[0] != kGroupMessageVersion) return ProtocolError::bad_message_version;
  constexpr size_t kTrailer = kMessageMacBytes + kGroupSignatureBytes;
  if (in.size() < 1 + kTrailer) return ProtocolError::bad_message_format;
  const size_t body_end = in.size() - kTrailer;
  Fields f;
  if (!read_fields(in.subspan(1, body_end - 1), f)) return ProtocolError::bad_message_format;
  uint32_t index = 0;
  if (!index_field(f, 1, index) || !f.bytes[2]) return ProtocolError::bad_message_format;
  const size_t signed_end = body_end + kMessageMacBytes;
  return GroupMessageView{index,
                          *f.bytes[2],
                          in.first(body_end),
                          in.subspan(body_end).first<kMessageMacBytes>(),
                          in.first(signed_end),
                          in.subspan(signed_end).first<kGroupSignatureBytes>()};
}

std::vector<uint8_t> encode_normal_message(std::span<const uint8_t, kMessageKeyBytes> ratchet_key,
                                           uint32_t chain_index,
                                           std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> out;
  out.reserve(1 + 2 + kMessageKeyBytes + 6 + 6 + ciphertext.size() + kMessageMacBytes);
  out.push_back(kOlmMessageVersion);
  // The tags here are 0x0a for field 1 as bytes, 0x10 for field 2 as a varint and 0x22 for field 4
  // as bytes.
  put_bytes(out, 0x0a, ratchet_key);
  out.push_back(0x10);
  put_varint(out, chain_index);
  put_bytes(out, 0x22, ciphertext);
  out.resize(out.size() + kMessageMacBytes, 0);
  return out;
}

std::vector<uint8_t> encode_pre_key_message(std::span<const uint8_t, kMessageKeyBytes> one_time_key,
                                            std::span<const uint8_t, kMessageKeyBytes> base_key,
                                            std::span<const uint8_t, kMessageKeyBytes> identity_key,
                                            std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(1 + 3 * (2 + kMessageKeyBytes) + 6 + message.size());
  out.push_back(kOlmMessageVersion);
  put_bytes(out, 0x0a, one_time_key);
  put_bytes(out, 0x12, base_key);
  put_bytes(out, 0x1a, identity_key);
  put_bytes(out, 0x22, message);
  return out;
}

std::vector<uint8_t> encode_group_message(uint32_t message_index,
                                          std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> out;
  out.reserve(1 + 6 + 6 + ciphertext.size() + kMessageMacBytes + kGroupSignatureBytes);
  out.push_back(kGroupMessageVersion);
  out.push_back(0x08);
  put_varint(out, message_index);
  put_bytes(out, 0x12, ciphertext);
  // Leaves 8 bytes for the MAC, then 64 for the signature. The MAC has to be filled in first,
  // because decode_group_message counts it as part of what is signed.
  out.resize(out.size() + kMessageMacBytes + kGroupSignatureBytes, 0);
  return out;
}

}  // namespace quvo::crypto
