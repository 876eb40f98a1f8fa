// Declarations of the C interface in exports.cpp, for native tests and tools; the page reaches
// the same functions as WebAssembly exports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quvo::crypto {
// Exposes accounts, pairwise sessions and group sessions to C callers as opaque pointers, so the
// classes need only be named here. A call that produces bytes or an error text leaves them in one
// shared result buffer, and its return value says how to read them. Handles come from the create,
// import and from_pickle calls and go back through the free function of their own type.
class Account;
class Session;
class OutboundGroupSession;
class InboundGroupSession;
}  // namespace quvo::crypto

extern "C" {
using quvo::crypto::Account;
using quvo::crypto::InboundGroupSession;
using quvo::crypto::OutboundGroupSession;
using quvo::crypto::Session;

uint8_t* quvo_alloc(size_t n);
void quvo_free(uint8_t* p, size_t n);
// Reading does not empty the buffer, so pointer and length can be fetched repeatedly, but a later
// call replaces the contents. Copy them first.
const uint8_t* quvo_result_ptr();
size_t quvo_result_len();
void quvo_result_clear();

Account* quvo_account_create();
void quvo_account_free(Account* a);
Account* quvo_account_from_pickle(const uint8_t* p, size_t n, const uint8_t* key, size_t key_len);
// Returns 0 with the pickle as the result, or 1 with an error text, for example when key_len is
// not 32.
int quvo_account_pickle(const Account* a, const uint8_t* key, size_t key_len);
int quvo_account_identity_keys(const Account* a);
int quvo_account_one_time_keys(const Account* a);
int quvo_account_fallback_key(const Account* a);
int quvo_account_generate_one_time_keys(Account* a, uint32_t count);
int quvo_account_generate_fallback_key(Account* a);
void quvo_account_mark_keys_as_published(Account* a);
uint32_t quvo_account_max_one_time_keys();
int quvo_account_sign(const Account* a, const uint8_t* m, size_t n);
Session* quvo_account_create_outbound_session(const Account* a, const uint8_t* ik, size_t ik_len,
                                              const uint8_t* otk, size_t otk_len);
// On success the result already holds the plaintext of body, and the one-time key it used is gone
// from the account. Only type 0 is accepted.
Session* quvo_account_create_inbound_session(Account* a, const uint8_t* ik, size_t ik_len,
                                             uint32_t type, const uint8_t* body, size_t body_len);

void quvo_session_free(Session* s);
Session* quvo_session_from_pickle(const uint8_t* p, size_t n, const uint8_t* key, size_t key_len);
int quvo_session_pickle(const Session* s, const uint8_t* key, size_t key_len);
int quvo_session_id(const Session* s);
// The return value is the message type, not a status: 0 for a pre-key message, 1 for a normal one.
// The receiver needs it as the type argument.
int quvo_session_encrypt(Session* s, const uint8_t* p, size_t n);
int quvo_session_decrypt(Session* s, uint32_t type, const uint8_t* body, size_t body_len);
int quvo_session_matches_pre_key(const Session* s, const uint8_t* ik, size_t ik_len, uint32_t type,
                                 const uint8_t* body, size_t body_len);

OutboundGroupSession* quvo_outbound_group_create();
void quvo_outbound_group_free(OutboundGroupSession* s);
OutboundGroupSession* quvo_outbound_group_from_pickle(const uint8_t* p, size_t n,
                                                      const uint8_t* key, size_t key_len);
int quvo_outbound_group_pickle(const OutboundGroupSession* s, const uint8_t* key, size_t key_len);
int quvo_outbound_group_session_id(const OutboundGroupSession* s);
int quvo_outbound_group_session_key(const OutboundGroupSession* s);
int quvo_outbound_group_encrypt(OutboundGroupSession* s, const uint8_t* p, size_t n);
uint32_t quvo_outbound_group_message_index(const OutboundGroupSession* s);

InboundGroupSession* quvo_inbound_group_create(const uint8_t* key, size_t key_len);
// Expects the exported form of a key; text from quvo_outbound_group_session_key is refused as
// malformed.
InboundGroupSession* quvo_inbound_group_import(const uint8_t* key, size_t key_len);
void quvo_inbound_group_free(InboundGroupSession* s);
InboundGroupSession* quvo_inbound_group_from_pickle(const uint8_t* p, size_t n, const uint8_t* key,
                                                    size_t key_len);
int quvo_inbound_group_pickle(const InboundGroupSession* s, const uint8_t* key, size_t key_len);
int quvo_inbound_group_session_id(const InboundGroupSession* s);
uint32_t quvo_inbound_group_first_known_index(const InboundGroupSession* s);
int quvo_inbound_group_decrypt(InboundGroupSession* s, const uint8_t* body, size_t body_len,
                               uint32_t* index);
int quvo_inbound_group_export_at(const InboundGroupSession* s, uint32_t index);

// Returns 1 for a valid signature and 0 otherwise, malformed input included, so the sense is the
// reverse of the status codes above.
int quvo_verify_ed25519(const uint8_t* key, size_t key_len, const uint8_t* m, size_t m_len,
                        const uint8_t* sig, size_t sig_len);
int quvo_argon2id(const uint8_t* password, size_t password_len, const uint8_t* salt,
                  size_t salt_len, uint32_t m_kib, uint32_t t, uint32_t p, uint32_t out_len);
}
