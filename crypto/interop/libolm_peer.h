// Test-only wrappers over Debian's libolm, the reference peer of the interop tests. Every
// random input is passed in by the caller, so a test can hand both implementations the same
// bytes. Failures end the test through gtest assertions in the callers (functions return
// nullopt).
#pragma once

#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quvo::crypto::peer {

using Bytes = std::vector<uint8_t>;

// Wraps libolm's C interface in classes that own their memory. Each class holds libolm's object
// inside its own buffer, mem_, together with a pointer into that buffer, which is why copying is
// deleted. Text results are made by asking libolm for a length, sizing a string and letting libolm
// fill it. Where a call's result is checked, olm_error() turns into false or nullopt. A
// PeerSession must be created, and a PeerInboundGroup given a key by init() or import(), before it
// can handle messages.
inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class PeerAccount {
 public:
  // The random bytes are taken by value because libolm receives a writable pointer and may clear
  // them, while the caller still needs its copy for the other implementation. mem_ is declared
  // before a_, so the buffer exists when the pointer into it is made.
  explicit PeerAccount(Bytes random) : mem_(olm_account_size()), a_(olm_account(mem_.data())) {
    ok_ = olm_create_account(a_, random.data(), random.size()) != olm_error();
  }
  PeerAccount(const PeerAccount&) = delete;
  PeerAccount& operator=(const PeerAccount&) = delete;
  // libolm wipes its object here, while the buffer is still allocated; mem_ is freed after this
  // body has run.
  ~PeerAccount() { olm_clear_account(a_); }

  bool ok() const { return ok_; }
  const char* error() const { return olm_account_last_error(a_); }
  // Lends the pointer to PeerSession, which needs the account to create a session. It is valid
  // only while this object lives.
  OlmAccount* raw() { return a_; }

  std::string identity_keys() {
    std::string out(olm_account_identity_keys_length(a_), '\0');
    olm_account_identity_keys(a_, out.data(), out.size());
    return out;
  }
  // libolm wants 32 random bytes for each key and reports an error when it gets fewer.
  bool generate_one_time_keys(size_t n, Bytes random) {
    return olm_account_generate_one_time_keys(a_, n, random.data(), random.size()) != olm_error();
  }
  bool generate_fallback_key(Bytes random) {
    return olm_account_generate_fallback_key(a_, random.data(), random.size()) != olm_error();
  }
  // Lists only keys not yet marked as published, so it has to be read before
  // mark_keys_as_published().
  std::string one_time_keys() {
    std::string out(olm_account_one_time_keys_length(a_), '\0');
    olm_account_one_time_keys(a_, out.data(), out.size());
    return out;
  }
  std::string fallback_key() {
    std::string out(olm_account_unpublished_fallback_key_length(a_), '\0');
    // The first length only sizes the buffer; the string is then cut to the count libolm reports
    // as written.
    out.resize(olm_account_unpublished_fallback_key(a_, out.data(), out.size()));
    return out;
  }
  void mark_keys_as_published() { olm_account_mark_keys_as_published(a_); }
  std::string sign(const std::string& message) {
    std::string out(olm_account_signature_length(a_), '\0');
    olm_account_sign(a_, message.data(), message.size(), out.data(), out.size());
    return out;
  }

 private:
  Bytes mem_;
  OlmAccount* a_;
  bool ok_ = false;
};

// The type is libolm's number, 0 for a pre-key message and 1 for an ordinary one, and the body is
// base64.
struct PeerMessage {
  size_t type;
  std::string body;
};

class PeerSession {
 public:
  PeerSession() : mem_(olm_session_size()), s_(olm_session(mem_.data())) {}
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;
  ~PeerSession() { olm_clear_session(s_); }

  const char* error() const { return olm_session_last_error(s_); }

  bool create_outbound(PeerAccount& a, const std::string& identity, const std::string& otk,
                       Bytes random) {
    return olm_create_outbound_session(s_, a.raw(), identity.data(), identity.size(), otk.data(),
                                       otk.size(), random.data(), random.size()) != olm_error();
  }
  // create_inbound also removes the used one-time key from `a`, as a client of libolm does.
  bool create_inbound(PeerAccount& a, const std::string& identity, std::string body) {
    if (olm_create_inbound_session_from(s_, a.raw(), identity.data(), identity.size(), body.data(),
                                        body.size()) == olm_error()) {
      return false;
    }
    // This must follow the creation, since libolm finds the key to remove through the session.
    return olm_remove_one_time_keys(a.raw(), s_) != olm_error();
  }
  std::string id() {
    std::string out(olm_session_id_length(s_), '\0');
    olm_session_id(s_, out.data(), out.size());
    return out;
  }
  size_t random_length() const { return olm_encrypt_random_length(s_); }
  PeerMessage encrypt(const std::string& plaintext, Bytes random) {
    // Type and length describe the next message, so both are asked before olm_encrypt moves the
    // session on.
    PeerMessage m{olm_encrypt_message_type(s_), {}};
    m.body.resize(olm_encrypt_message_length(s_, plaintext.size()));
    olm_encrypt(s_, plaintext.data(), plaintext.size(), random.data(), random.size(), m.body.data(),
                m.body.size());
    return m;
  }
  std::optional<std::string> decrypt(size_t type, const std::string& body) {
    std::string copy = body;
    const size_t max = olm_decrypt_max_plaintext_length(s_, type, copy.data(), copy.size());
    if (max == olm_error()) return std::nullopt;
    std::string out(max, '\0');
    // The length query above decoded the base64 in place and ruined the copy, so it is restored
    // before the real decrypt.
    copy = body;
    const size_t n = olm_decrypt(s_, type, copy.data(), copy.size(), out.data(), out.size());
    if (n == olm_error()) return std::nullopt;
    // max is only an upper bound; n is the true plaintext length.
    out.resize(n);
    return out;
  }
  bool matches(const std::string& identity, const std::string& body) {
    std::string copy = body;
    // libolm returns 1 for a match and 0 for none, so comparing with 1 also turns an error into
    // false.
    return olm_matches_inbound_session_from(s_, identity.data(), identity.size(), copy.data(),
                                            copy.size()) == 1;
  }

 private:
  Bytes mem_;
  OlmSession* s_;
};

class PeerOutboundGroup {
 public:
  explicit PeerOutboundGroup(Bytes random)
      : mem_(olm_outbound_group_session_size()), s_(olm_outbound_group_session(mem_.data())) {
    ok_ = olm_init_outbound_group_session(s_, random.data(), random.size()) != olm_error();
  }
  PeerOutboundGroup(const PeerOutboundGroup&) = delete;
  PeerOutboundGroup& operator=(const PeerOutboundGroup&) = delete;
  ~PeerOutboundGroup() { olm_clear_outbound_group_session(s_); }

  bool ok() const { return ok_; }
  std::string id() {
    std::string out(olm_outbound_group_session_id_length(s_), '\0');
    olm_outbound_group_session_id(s_, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  }
  std::string session_key() {
    std::string out(olm_outbound_group_session_key_length(s_), '\0');
    olm_outbound_group_session_key(s_, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  }
  std::string encrypt(const std::string& plaintext) {
    // The message index is part of the message and affects its length, so the size is asked before
    // encrypting advances it.
    std::string out(olm_group_encrypt_message_length(s_, plaintext.size()), '\0');
    olm_group_encrypt(s_, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                      reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  }

 private:
  Bytes mem_;
  OlmOutboundGroupSession* s_;
  bool ok_ = false;
};

class PeerInboundGroup {
 public:
  PeerInboundGroup()
      : mem_(olm_inbound_group_session_size()), s_(olm_inbound_group_session(mem_.data())) {}
  PeerInboundGroup(const PeerInboundGroup&) = delete;
  PeerInboundGroup& operator=(const PeerInboundGroup&) = delete;
  ~PeerInboundGroup() { olm_clear_inbound_group_session(s_); }

  // Takes the signed session key that a sender shares. An exported session has another format,
  // without that signature, and goes through import() instead.
  bool init(const std::string& key) {
    return olm_init_inbound_group_session(s_, reinterpret_cast<const uint8_t*>(key.data()),
                                          key.size()) != olm_error();
  }
  bool import(const std::string& key) {
    return olm_import_inbound_group_session(s_, reinterpret_cast<const uint8_t*>(key.data()),
                                            key.size()) != olm_error();
  }
  std::string id() {
    std::string out(olm_inbound_group_session_id_length(s_), '\0');
    olm_inbound_group_session_id(s_, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  }
  // Returns the plaintext with its message index. The input is copied twice for the same reason as
  // in PeerSession::decrypt.
  std::optional<std::pair<std::string, uint32_t>> decrypt(const std::string& body) {
    std::string copy = body;
    const size_t max = olm_group_decrypt_max_plaintext_length(
        s_, reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    if (max == olm_error()) return std::nullopt;
    std::string out(max, '\0');
    copy = body;
    uint32_t index = 0;
    const size_t n = olm_group_decrypt(s_, reinterpret_cast<uint8_t*>(copy.data()), copy.size(),
                                       reinterpret_cast<uint8_t*>(out.data()), out.size(), &index);
    if (n == olm_error()) return std::nullopt;
    out.resize(n);
    return std::make_pair(out, index);
  }
  // Gives nullopt for an index earlier than the first one this session knows, since the ratchet
  // cannot be run backwards.
  std::optional<std::string> export_at(uint32_t index) {
    std::string out(olm_export_inbound_group_session_length(s_), '\0');
    if (olm_export_inbound_group_session(s_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                         index) == olm_error()) {
      return std::nullopt;
    }
    return out;
  }

 private:
  Bytes mem_;
  OlmInboundGroupSession* s_;
};

}  // namespace quvo::crypto::peer
