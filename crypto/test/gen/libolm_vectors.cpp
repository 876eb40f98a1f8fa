// Writes crypto/test/vectors/olm_libolm.txt: accounts, an Olm conversation and a Megolm session
// made by Debian's libolm from fixed random bytes, so that the vectors test can check our output
// byte for byte without libolm.
//   build/crypto/libolm_vectors > crypto/test/vectors/olm_libolm.txt
#include <cstdio>
#include <string>
#include <vector>

#include "interop/libolm_peer.h"
#include "test/random_bytes.h"

namespace {

using quvo::crypto::peer::Bytes;

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// put quotes the text without escaping it. The reader strips the outer quotes and splits the file
// at line ends, so a quote inside the value survives, but a newline would break the entry.
void put(const std::string& name, const std::string& value) {
  std::printf("%s = \"%s\"\n", name.c_str(), value.c_str());
}
void put_hex(const std::string& name, const Bytes& value) {
  std::printf("%s = %s\n", name.c_str(), hex(value).c_str());
}
void put_number(const std::string& name, size_t value) {
  std::printf("%s = %zu\n", name.c_str(), value);
}

// The searched pattern is the name plus three quotes and a colon, hence the + 4 to land on the
// value's first character. The name must occur in the JSON, since the result of find is used
// unchecked.
std::string field(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":\"") + name.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// keys lists libolm's {"curve25519":{id:key,...}} as "id:key,id:key".
std::string keys(const std::string& json) {
  std::string out;
  // Index 15 is the inner brace of {"curve25519":{, so the search skips the outer name and stops
  // at the opening quote of the first id. An empty map has no quote from there on, so the loop
  // does not run and the list is empty.
  for (size_t at = json.find('"', 15); at != std::string::npos && at + 1 < json.size();) {
    const size_t id_end = json.find('"', at + 1);
    const size_t key_start = json.find('"', id_end + 1) + 1;
    const size_t key_end = json.find('"', key_start);
    if (!out.empty()) out += ',';
    out += json.substr(at + 1, id_end - at - 1) + ':' + json.substr(key_start, key_end - key_start);
    // Moves to the opening quote of the next id; after the last key there is none, and npos ends
    // the loop.
    at = json.find('"', key_end + 1);
  }
  return out;
}

}  // namespace

int main() {
  using namespace quvo::crypto::peer;
  // The fixed seed makes a rerun draw the same inputs. The blocks below share this one generator,
  // so adding, resizing or reordering a draw changes the random bytes that follow it.
  quvo::crypto::test::TestRng rng(20261219);
  std::printf(
      "# Olm and Megolm outputs of Debian's libolm 3.2.13 for the random bytes given (generated "
      "by\n"
      "# crypto/test/gen/libolm_vectors.cpp). Texts are unpadded Base64; keys lists are "
      "id:key,...\n");

  {
    std::printf("\n# libolm 3.2.13: account keys, one-time and fallback keys, a signature\n");
    // Declarators are initialised left to right, so the account takes the first 64 bytes, the
    // three one-time keys the next 96 (32 each) and the fallback key the last 32.
    const Bytes random = rng.bytes(64), otk_random = rng.bytes(3 * 32),
                fallback_random = rng.bytes(32);
    PeerAccount a(random);
    a.generate_one_time_keys(3, otk_random);
    a.generate_fallback_key(fallback_random);
    const std::string message = "a signed message";
    put("kind", "account");
    put_hex("account_random", random);
    put("identity_curve25519", field(a.identity_keys(), "curve25519"));
    put("identity_ed25519", field(a.identity_keys(), "ed25519"));
    put_hex("otk_random", otk_random);
    put("one_time_keys", keys(a.one_time_keys()));
    put_hex("fallback_random", fallback_random);
    put("fallback_key", keys(a.fallback_key()));
    put("message", message);
    put("signature", a.sign(message));
  }

  {
    std::printf("\n# libolm 3.2.13: an Olm conversation with ratchet turns both ways\n");
    const Bytes alice_random = rng.bytes(64), bob_random = rng.bytes(64),
                otk_random = rng.bytes(32), session_random = rng.bytes(64);
    PeerAccount alice(alice_random), bob(bob_random);
    bob.generate_one_time_keys(1, otk_random);
    const std::string bob_key = field(bob.identity_keys(), "curve25519");
    // Drops a six-character key id and its colon from "id:key". This works because bob has
    // generated just one key, so the list holds no comma.
    const std::string otk = keys(bob.one_time_keys()).substr(7);
    const std::string alice_key = field(alice.identity_keys(), "curve25519");
    PeerSession out, in;
    out.create_outbound(alice, bob_key, otk, session_random);
    put("kind", "olm");
    put_hex("alice_random", alice_random);
    put_hex("bob_random", bob_random);
    put_hex("bob_otk_random", otk_random);
    put_hex("session_random", session_random);
    put("session_id", out.id());
    // The first turn has to be alice's, because bob's session is built from her message. Two turns
    // in a row by one side test sending without a reply between them; the direction changes four
    // times over the seven turns.
    const struct {
      bool alice;
      const char* text;
    } turns[] = {{true, "hello bob"}, {true, "are you there"},
                 {false, "yes"},      {false, "twice"},
                 {true, "good"},      {false, "a longer reply that spans several AES blocks"},
                 {true, "bye"}};
    put_number("turns", std::size(turns));
    size_t i = 0;
    bool bob_ready = false;
    for (const auto& t : turns) {
      PeerSession& sender = t.alice ? out : in;
      // The length is asked again before each message, because what a session needs depends on
      // where its ratchet stands.
      const Bytes random = rng.bytes(sender.random_length());
      const PeerMessage m = sender.encrypt(t.text, random);
      const std::string n = "turn" + std::to_string(i++) + "_";
      put(n + "from", t.alice ? "alice" : "bob");
      put_hex(n + "random", random);
      put(n + "plaintext", t.text);
      put_number(n + "type", m.type);
      put(n + "body", m.body);
      // bob's session must exist before the decrypt below, so it is made from alice's first
      // message. Her second message goes to that same session.
      if (t.alice && !bob_ready) {
        in.create_inbound(bob, alice_key, m.body);
        bob_ready = true;
      }
      (t.alice ? in : out).decrypt(m.type, m.body);
    }
  }

  {
    std::printf("\n# libolm 3.2.13: a Megolm session, its key, messages and an export\n");
    const Bytes random = rng.bytes(160);
    PeerOutboundGroup out(random);
    put("kind", "megolm");
    put_hex("outbound_random", random);
    put("session_id", out.id());
    put("session_key", out.session_key());
    const size_t messages = 4;
    put_number("messages", messages);
    for (size_t i = 0; i < messages; ++i) {
      const std::string text = "group message " + std::to_string(i);
      const std::string body = out.encrypt(text);
      put("message" + std::to_string(i) + "_plaintext", text);
      put("message" + std::to_string(i) + "_body", body);
    }
    PeerInboundGroup reader;
    // out has already encrypted four messages and moved past index 0. A second session from the
    // same random bytes starts at 0 again, so a reader made from its key can still export at index
    // 3, and dereferencing the result is valid.
    PeerOutboundGroup again(random);
    reader.init(again.session_key());
    put_number("export_index", 3);
    put("export", *reader.export_at(3));
  }
  return 0;
}
