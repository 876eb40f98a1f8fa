// The crypto module's C interface: the one boundary between the page and the C++ code.
//
// Inputs are (pointer, length) pairs in module memory, allocated with quvo_alloc. A call that
// produces bytes or a text leaves them in the result slot (quvo_result_ptr/quvo_result_len)
// until the next call; a failed call leaves its error text there instead. Objects cross as
// handles (pointers), released with their _free function.
#include "wasm/exports.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/account.h"
#include "curve/ed25519.h"
#include "group/group_session.h"
#include "kdf/argon2id.h"
#include "protocol/base64.h"
#include "protocol/error.h"
#include "protocol/secret.h"
#include "random/random_source.h"
#include "ratchet/session.h"

#if defined(__wasm__)
// extern "C" keeps the name unmangled, and export_name puts the function in the module's export
// table under it. The name given to the macro must match the function declared after it, since
// nothing else ties the two together.
#define QUVO_EXPORT(name) extern "C" __attribute__((export_name(#name)))
#else
#define QUVO_EXPORT(name) extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace quvo::crypto;

// Status codes of the int functions that fill the result slot. quvo_session_encrypt and the yes/no
// functions have their own return values, and functions that return a handle signal failure with
// null.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNothing = 2;

SystemRandom g_random;
// The one result slot, shared by all the calls below. Assigning it invalidates a pointer obtained
// from quvo_result_ptr, and nothing here locks it, so calls must not overlap.
SecretBytes g_result;

// Callers pass views of temporaries, such as a freshly encoded Base64 string, so the slot has to
// own its bytes.
int set_result(std::span<const uint8_t> bytes) {
  g_result = SecretBytes(bytes);
  return kOk;
}

// No terminating zero is added; the reader must take the length from quvo_result_len.
int set_text(std::string_view text) {
  return set_result({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Returns kFailed so that an int function can return the call directly. Functions that return a
// handle write "fail(...), nullptr", which sets the text and then yields null.
int fail(std::string_view text) {
  set_text(text);
  return kFailed;
}

int fail(std::string_view text, ProtocolError reason) {
  std::string t(text);
  t += ": ";
  t += error_reason(reason);
  return fail(t);
}

// in and text_in only view the page's buffer, so it must stay allocated for the whole call.
std::span<const uint8_t> in(const uint8_t* p, size_t n) { return {p, n}; }
std::string_view text_in(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// utf8_valid accepts well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool utf8_valid(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    // n is the number of continuation bytes, cp starts with the payload bits of the lead byte, and
    // min is the smallest code point that needs this length. For E2 82 AC, n is 2 and cp grows
    // from 2 to 0x82 to 0x20AC, which is above 0x800 and accepted.
    size_t n;
    uint32_t cp, min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1fu, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0fu, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07u, min = 0x10000;
    } else {
      // Reached by a continuation byte without a lead byte (0x80 to 0xbf) and by 0xf8 and above.
      return false;
    }
    // The lead byte and n more must remain. For E2 82 at the end, 2 <= 2 refuses the cut sequence
    // before s[i + k] could read past the end. The subtraction cannot wrap, since i is below the
    // size.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3fu);
    }
    // The min test refuses overlong forms: C0 80 decodes to 0, which is below 0x80. F4 90 80 80
    // decodes to 0x110000 and fails the upper bound.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The check runs after decryption, so a message refused here has already been through the
// session's decrypt. The error text takes the place of the plaintext in the slot.
int plaintext_result(const SecretBytes& plain) {
  if (!utf8_valid(plain.span())) return fail("plaintext is not valid UTF-8");
  return set_result(plain.span());
}

// pickle_key views the key once its length is checked; on failure the error text is set and
// nothing is returned.
std::optional<std::span<const uint8_t, kPickleKeyBytes>> pickle_key(const uint8_t* p, size_t n) {
  // The fixed-size span below does not check the length itself, so this must come first.
  if (n != kPickleKeyBytes) {
    fail("pickle key must be exactly 32 bytes, got " + std::to_string(n));
    return std::nullopt;
  }
  return std::span<const uint8_t, kPickleKeyBytes>(p, kPickleKeyBytes);
}

// Sets no error text itself. The caller turns the returned error into a message, or ignores it as
// quvo_session_matches_pre_key does.
Expected<Curve25519Public> public_key_in(const uint8_t* p, size_t n) {
  auto raw = base64_decode(text_in(p, n));
  if (!raw) return ProtocolError::bad_base64;
  if (raw->size() != kX25519KeyBytes) return ProtocolError::bad_key_length;
  return to_public(raw->span().first<kX25519KeyBytes>());
}

// handle moves `value` to the heap; on failure the error text says so.
template <typename T>
T* handle(T&& value) {
  // With nothrow, a failed allocation gives null instead of an exception crossing the C boundary.
  // The page owns the returned object until it calls the matching _free function. On success the
  // result slot is left alone, so a plaintext stored before this call survives.
  T* h = new (std::nothrow) T(std::move(value));
  if (h == nullptr) set_text("out of memory");
  return h;
}

template <typename T>
int pickle_result(const T& object, const uint8_t* key, size_t key_len, std::string_view what) {
  const auto k = pickle_key(key, key_len);
  // pickle_key has already set the error text, so only the code is returned.
  if (!k) return kFailed;
  auto p = object.pickle(g_random, *k);
  if (!p) return fail("failed to pickle " + std::string(what), p.error());
  return set_text(*p);
}

// T appears in no parameter, so callers must name it. The key length is checked before the pickle
// is looked at, and null comes back with an error text in either case of failure.
template <typename T>
T* from_pickle(const uint8_t* pickle, size_t pickle_len, const uint8_t* key, size_t key_len,
               std::string_view what) {
  const auto k = pickle_key(key, key_len);
  if (!k) return nullptr;
  auto object = T::from_pickle(*k, text_in(pickle, pickle_len));
  if (!object) {
    fail("failed to unpickle " + std::string(what), object.error());
    return nullptr;
  }
  return handle(std::move(*object));
}

std::string key_map_json(const std::vector<PublishableKey>& keys) {
  std::string json = "{";
  for (const PublishableKey& k : keys) {
    // A size above 1 means that an entry follows the opening brace, so a comma is due. Two keys
    // give {"id1":"k1","id2":"k2"}, and an empty list gives {}. Nothing is escaped, so key_id_text
    // must not yield quotes or backslashes.
    if (json.size() > 1) json += ',';
    json += '"' + key_id_text(k.id) + "\":\"" + base64_encode(k.key) + '"';
  }
  return json + "}";
}

// Separates messages that could not be parsed from those that failed later. The decrypt functions
// report just these two cases and leave out the detailed reason.
bool invalid_message(ProtocolError e) {
  return e == ProtocolError::bad_message_format || e == ProtocolError::bad_message_version;
}

}  // namespace

// Memory and results.

QUVO_EXPORT(quvo_alloc) uint8_t* quvo_alloc(size_t n) {
  // malloc(0) may return null, which the page could not tell from being out of memory, so an empty
  // input still gets one byte.
  return static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
}

// quvo_free wipes `n` bytes at `p` and releases them.
QUVO_EXPORT(quvo_free) void quvo_free(uint8_t* p, size_t n) {
  // Null is let through before the wipe, which would otherwise write to it. n must be the size
  // given to quvo_alloc: a smaller one leaves the tail unwiped, a larger one writes beyond the
  // block.
  if (p == nullptr) return;
  ct::wipe(std::span<uint8_t>(p, n));
  std::free(p);
}

// The pointer leads into the slot itself, so it must not be passed to quvo_free.
QUVO_EXPORT(quvo_result_ptr) const uint8_t* quvo_result_ptr() { return g_result.data(); }
QUVO_EXPORT(quvo_result_len) size_t quvo_result_len() { return g_result.size(); }
QUVO_EXPORT(quvo_result_clear) void quvo_result_clear() { g_result = SecretBytes(); }

// Account.

QUVO_EXPORT(quvo_account_create) Account* quvo_account_create() {
  auto a = Account::create(g_random);
  if (!a) {
    fail("failed to create Account", a.error());
    return nullptr;
  }
  return handle(std::move(*a));
}

// Deleting null does nothing, so a handle from a failed call may be passed here; this holds for
// the other _free functions of objects too.
QUVO_EXPORT(quvo_account_free) void quvo_account_free(Account* a) { delete a; }

QUVO_EXPORT(quvo_account_from_pickle)
Account* quvo_account_from_pickle(const uint8_t* p, size_t n, const uint8_t* key, size_t key_len) {
  return from_pickle<Account>(p, n, key, key_len, "Account");
}

QUVO_EXPORT(quvo_account_pickle)
int quvo_account_pickle(const Account* a, const uint8_t* key, size_t key_len) {
  return pickle_result(*a, key, key_len, "Account");
}

QUVO_EXPORT(quvo_account_identity_keys) int quvo_account_identity_keys(const Account* a) {
  return set_text("{\"curve25519\":\"" + base64_encode(a->curve25519_key()) + "\",\"ed25519\":\"" +
                  base64_encode(a->ed25519_key()) + "\"}");
}

QUVO_EXPORT(quvo_account_one_time_keys) int quvo_account_one_time_keys(const Account* a) {
  return set_text(key_map_json(a->one_time_keys()));
}

QUVO_EXPORT(quvo_account_fallback_key) int quvo_account_fallback_key(const Account* a) {
  // An account without a fallback key gives an empty list and so the text {}, not an error.
  std::vector<PublishableKey> keys;
  if (auto k = a->fallback_key()) keys.push_back(*k);
  return set_text(key_map_json(keys));
}

QUVO_EXPORT(quvo_account_generate_one_time_keys)
int quvo_account_generate_one_time_keys(Account* a, uint32_t count) {
  auto r = a->generate_one_time_keys(g_random, count);
  return r ? kOk : fail("failed to generate one-time keys", r.error());
}

QUVO_EXPORT(quvo_account_generate_fallback_key) int quvo_account_generate_fallback_key(Account* a) {
  auto r = a->generate_fallback_key(g_random);
  return r ? kOk : fail("failed to generate fallback key", r.error());
}

QUVO_EXPORT(quvo_account_mark_keys_as_published)
void quvo_account_mark_keys_as_published(Account* a) { a->mark_keys_as_published(); }

QUVO_EXPORT(quvo_account_max_one_time_keys) uint32_t quvo_account_max_one_time_keys() {
  return kMaxOneTimeKeys;
}

QUVO_EXPORT(quvo_account_sign) int quvo_account_sign(const Account* a, const uint8_t* m, size_t n) {
  // The message is signed as raw bytes, without a UTF-8 check; the signature is returned as
  // Base64.
  return set_text(base64_encode(a->sign(in(m, n))));
}

QUVO_EXPORT(quvo_account_create_outbound_session)
Session* quvo_account_create_outbound_session(const Account* a, const uint8_t* ik, size_t ik_len,
                                              const uint8_t* otk, size_t otk_len) {
  // The keys are decoded in turn, each with its own error prefix, so when both are bad the
  // identity key is the one reported.
  auto identity = public_key_in(ik, ik_len);
  if (!identity) return fail("identity key", identity.error()), nullptr;
  auto one_time = public_key_in(otk, otk_len);
  if (!one_time) return fail("one-time key", one_time.error()), nullptr;
  auto s = a->create_outbound_session(g_random, *identity, *one_time);
  if (!s) return fail("failed to create outbound session", s.error()), nullptr;
  return handle(std::move(*s));
}

// The plaintext of the first message is left in the result slot.
QUVO_EXPORT(quvo_account_create_inbound_session)
Session* quvo_account_create_inbound_session(Account* a, const uint8_t* ik, size_t ik_len,
                                             uint32_t type, const uint8_t* body, size_t body_len) {
  // Other message types are refused before any decoding, and the number is put in the error text.
  if (type != 0) {
    fail("inbound sessions can only be created from pre-key messages (type 0), got type " +
         std::to_string(type));
    return nullptr;
  }
  constexpr std::string_view kWhat = "failed to create inbound session";
  auto identity = public_key_in(ik, ik_len);
  if (!identity) return fail(kWhat, identity.error()), nullptr;
  auto message = base64_decode(text_in(body, body_len));
  if (!message) return fail(kWhat, ProtocolError::bad_base64), nullptr;
  auto r = a->create_inbound_session(*identity, message->span());
  if (!r) return fail(kWhat, r.error()), nullptr;
  // This comes before the one-time key is removed, so a message whose plaintext is not valid UTF-8
  // leaves that key in the account. The order also puts the plaintext in the slot before the
  // handle is returned.
  if (plaintext_result(r->plaintext) != kOk) return nullptr;
  a->remove_one_time_key(r->one_time_key);
  return handle(std::move(r->session));
}

// Session.

QUVO_EXPORT(quvo_session_free) void quvo_session_free(Session* s) { delete s; }

QUVO_EXPORT(quvo_session_from_pickle)
Session* quvo_session_from_pickle(const uint8_t* p, size_t n, const uint8_t* key, size_t key_len) {
  return from_pickle<Session>(p, n, key, key_len, "Session");
}

QUVO_EXPORT(quvo_session_pickle)
int quvo_session_pickle(const Session* s, const uint8_t* key, size_t key_len) {
  return pickle_result(*s, key, key_len, "Session");
}

QUVO_EXPORT(quvo_session_id) int quvo_session_id(const Session* s) {
  return set_text(s->session_id());
}

// quvo_session_encrypt returns the message type (0 or 1), or -1 on failure.
QUVO_EXPORT(quvo_session_encrypt) int quvo_session_encrypt(Session* s, const uint8_t* p, size_t n) {
  auto c = s->encrypt(g_random, in(p, n));
  // The failure value is -1 because 0 and 1 are message types. The input is not checked for UTF-8
  // here, but quvo_session_decrypt refuses a plaintext that is not, so the page must pass UTF-8.
  if (!c) return fail("Olm encryption failed"), -1;
  set_text(base64_encode(c->body));
  // The type travels as the return value and the body through the slot; the receiver needs both to
  // decrypt.
  return static_cast<int>(c->type);
}

QUVO_EXPORT(quvo_session_decrypt)
int quvo_session_decrypt(Session* s, uint32_t type, const uint8_t* body, size_t body_len) {
  auto message = base64_decode(text_in(body, body_len));
  if (!message) return fail("invalid Olm message base64");
  // The range check comes before the cast, so decrypt sees no enum value other than 0 or 1.
  if (type > 1) return fail("invalid Olm message");
  auto plain = s->decrypt(static_cast<OlmMessageType>(type), message->span());
  if (!plain)
    return fail(invalid_message(plain.error()) ? "invalid Olm message" : "Olm decryption failed");
  return plaintext_result(*plain);
}

// quvo_session_matches_pre_key returns 1 or 0 and never fails.
QUVO_EXPORT(quvo_session_matches_pre_key)
int quvo_session_matches_pre_key(const Session* s, const uint8_t* ik, size_t ik_len, uint32_t type,
                                 const uint8_t* body, size_t body_len) {
  if (type != 0) return 0;
  auto identity = public_key_in(ik, ik_len);
  auto message = base64_decode(text_in(body, body_len));
  // A malformed key or body counts as no match. The result slot is not touched on any path here,
  // so an earlier result stays readable.
  if (!identity || !message) return 0;
  return s->matches_pre_key(&*identity, message->span()) ? 1 : 0;
}

// OutboundGroupSession.

QUVO_EXPORT(quvo_outbound_group_create) OutboundGroupSession* quvo_outbound_group_create() {
  auto s = OutboundGroupSession::create(g_random);
  if (!s) return fail("failed to create OutboundGroupSession", s.error()), nullptr;
  return handle(std::move(*s));
}

QUVO_EXPORT(quvo_outbound_group_free) void quvo_outbound_group_free(OutboundGroupSession* s) {
  delete s;
}

QUVO_EXPORT(quvo_outbound_group_from_pickle)
OutboundGroupSession* quvo_outbound_group_from_pickle(const uint8_t* p, size_t n,
                                                      const uint8_t* key, size_t key_len) {
  return from_pickle<OutboundGroupSession>(p, n, key, key_len, "OutboundGroupSession");
}

QUVO_EXPORT(quvo_outbound_group_pickle)
int quvo_outbound_group_pickle(const OutboundGroupSession* s, const uint8_t* key, size_t key_len) {
  return pickle_result(*s, key, key_len, "OutboundGroupSession");
}

QUVO_EXPORT(quvo_outbound_group_session_id)
int quvo_outbound_group_session_id(const OutboundGroupSession* s) {
  return set_text(s->session_id());
}

QUVO_EXPORT(quvo_outbound_group_session_key)
int quvo_outbound_group_session_key(const OutboundGroupSession* s) {
  return set_text(base64_encode(s->session_key()));
}

QUVO_EXPORT(quvo_outbound_group_encrypt)
int quvo_outbound_group_encrypt(OutboundGroupSession* s, const uint8_t* p, size_t n) {
  // encrypt takes no random source and has no error branch here, so this function returns kOk.
  return set_text(base64_encode(s->encrypt(in(p, n))));
}

QUVO_EXPORT(quvo_outbound_group_message_index)
uint32_t quvo_outbound_group_message_index(const OutboundGroupSession* s) {
  // The index is the return value itself, and the result slot keeps what it had.
  return s->message_index();
}

// InboundGroupSession.

QUVO_EXPORT(quvo_inbound_group_create)
InboundGroupSession* quvo_inbound_group_create(const uint8_t* key, size_t key_len) {
  // A session key and an exported session key are parsed by different functions, so the page must
  // pick between this one and quvo_inbound_group_import. The error prefix shows which of the two
  // refused the text.
  auto raw = base64_decode(text_in(key, key_len));
  if (!raw) return fail("invalid session key", ProtocolError::bad_base64), nullptr;
  auto s = InboundGroupSession::from_session_key(raw->span());
  if (!s) return fail("invalid session key", s.error()), nullptr;
  return handle(std::move(*s));
}

QUVO_EXPORT(quvo_inbound_group_import)
InboundGroupSession* quvo_inbound_group_import(const uint8_t* key, size_t key_len) {
  auto raw = base64_decode(text_in(key, key_len));
  if (!raw) return fail("invalid exported session key", ProtocolError::bad_base64), nullptr;
  auto s = InboundGroupSession::import_session(raw->span());
  if (!s) return fail("invalid exported session key", s.error()), nullptr;
  return handle(std::move(*s));
}

QUVO_EXPORT(quvo_inbound_group_free) void quvo_inbound_group_free(InboundGroupSession* s) {
  delete s;
}

QUVO_EXPORT(quvo_inbound_group_from_pickle)
InboundGroupSession* quvo_inbound_group_from_pickle(const uint8_t* p, size_t n, const uint8_t* key,
                                                    size_t key_len) {
  return from_pickle<InboundGroupSession>(p, n, key, key_len, "InboundGroupSession");
}

QUVO_EXPORT(quvo_inbound_group_pickle)
int quvo_inbound_group_pickle(const InboundGroupSession* s, const uint8_t* key, size_t key_len) {
  return pickle_result(*s, key, key_len, "InboundGroupSession");
}

QUVO_EXPORT(quvo_inbound_group_session_id)
int quvo_inbound_group_session_id(const InboundGroupSession* s) {
  return set_text(s->session_id());
}

QUVO_EXPORT(quvo_inbound_group_first_known_index)
uint32_t quvo_inbound_group_first_known_index(const InboundGroupSession* s) {
  return s->first_known_index();
}

// quvo_inbound_group_decrypt writes the message index to `*index`.
QUVO_EXPORT(quvo_inbound_group_decrypt)
int quvo_inbound_group_decrypt(InboundGroupSession* s, const uint8_t* body, size_t body_len,
                               uint32_t* index) {
  auto message = base64_decode(text_in(body, body_len));
  // Bad Base64 gives the same text as a message that cannot be parsed.
  if (!message) return fail("invalid Megolm message");
  auto plain = s->decrypt(message->span());
  if (!plain) {
    return fail(invalid_message(plain.error()) ? "invalid Megolm message"
                                               : "Megolm decryption failed");
  }
  *index = plain->message_index;
  // *index is already written at this point, so it is set even when the plaintext is then refused
  // as invalid UTF-8. After the earlier failures it keeps its old value.
  return plaintext_result(plain->plaintext);
}

// quvo_inbound_group_export_at returns 2 (nothing) for an index below the first known one.
QUVO_EXPORT(quvo_inbound_group_export_at)
int quvo_inbound_group_export_at(const InboundGroupSession* s, uint32_t index) {
  auto e = s->export_at(index);
  // The slot is left as it was and may still hold an older result, so the page must look at the
  // code before it reads the slot.
  if (!e) return kNothing;
  return set_text(base64_encode(*e));
}

// Functions.

// quvo_verify_ed25519 returns 1 for a valid signature and 0 for anything else.
QUVO_EXPORT(quvo_verify_ed25519)
int quvo_verify_ed25519(const uint8_t* key, size_t key_len, const uint8_t* m, size_t m_len,
                        const uint8_t* sig, size_t sig_len) {
  auto k = base64_decode(text_in(key, key_len));
  auto s = base64_decode(text_in(sig, sig_len));
  // The key and the signature arrive as Base64, while the message is raw bytes. Their sizes are
  // checked here because first<N>() below requires at least that many bytes.
  if (!k || !s || k->size() != kEd25519PublicKeyBytes || s->size() != kEd25519SignatureBytes) {
    return 0;
  }
  return ed25519_verify_vartime(k->span().first<kEd25519PublicKeyBytes>(), in(m, m_len),
                                s->span().first<kEd25519SignatureBytes>())
             ? 1
             : 0;
}

// quvo_argon2id leaves `out_len` derived bytes in the result slot.
QUVO_EXPORT(quvo_argon2id)
int quvo_argon2id(const uint8_t* password, size_t password_len, const uint8_t* salt,
                  size_t salt_len, uint32_t m_kib, uint32_t t, uint32_t p, uint32_t out_len) {
  // Checked before the output is allocated, so a huge length costs nothing.
  if (out_len < kArgon2idMinOutputBytes || out_len > kArgon2idMaxOutputBytes) {
    // Uses the status text for out_of_range, so the page sees the same kind of message as for a
    // limit that argon2id itself reports.
    return fail(argon2_status_text(Argon2Status::out_of_range));
  }
  SecretBytes out(out_len);
  const Argon2Status status =
      argon2id(out.span(), in(password, password_len), in(salt, salt_len), m_kib, t, p);
  // The output is derived into a local buffer, so on failure the slot gets the error text and no
  // partly derived bytes.
  if (status != Argon2Status::ok) return fail(argon2_status_text(status));
  // Moved straight into the slot instead of through set_result, which would build a second buffer
  // from the derived key.
  g_result = std::move(out);
  return kOk;
}
