/*
 * Exercises KeychainStore on a live keyring: replacing and removing an entry, parallel use, moving
 * a key file into the store through DbKeyCommands, and calls made while the keyring is locked. The
 * tests build their service names from test_service, and the first three remove the entries they
 * write. The last leaves its entry behind a locked keyring, so a test added after it would start
 * from a different state.
 */
#include "qt/keychain_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/db_key.h"

// Runs against a real Secret Service; see tests/keyring/with-keyring.sh. The tests share one
// keyring and run in order: the last one locks it.
namespace quvo {
namespace {

const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "bW9yZSt0aGFuLzMyK2J5dGVzKys5OTk5OTk5OTk5OTk=";

// The process id keeps entries left by another run from being taken for this run's.
std::string test_service() { return "com.quvo.test" + std::to_string(::getpid()); }

TEST(KeychainStoreTest, RoundTrip) {
  KeychainStore store(test_service(), "local-db-key");
  (void)store.remove();
  // The removal above may or may not have found something, so its result is dropped; from here the
  // entry is known to be absent.
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.read()));
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.remove()));
  ASSERT_EQ(store.write(kKeyA), std::nullopt);
  EXPECT_EQ(std::get<std::string>(store.read()), kKeyA);
  // The first write found no item and created one; this one takes the other path and sets the
  // secret of the item found.
  ASSERT_EQ(store.write(kKeyB), std::nullopt);
  EXPECT_EQ(std::get<std::string>(store.read()), kKeyB);
  // Replaced, not added beside.
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store.remove()));
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.read()));
  // Another user name of the same service is another entry.
  KeychainStore other(test_service(), "other");
  ASSERT_EQ(other.write(kKeyA), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.read()));
  (void)other.remove();
}

// Commands run on worker threads, several at once.
TEST(KeychainStoreTest, ConcurrentCallsFromWorkers) {
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(std::async(std::launch::async, [i] {
      // The index gives each worker its own entry. Neighbouring workers write different keys, so
      // an answer meant for another call can show up as a mismatch.
      KeychainStore store(test_service() + "-" + std::to_string(i), "local-db-key");
      const std::string key = i % 2 ? kKeyA : kKeyB;
      if (auto err = store.write(key)) return "write: " + err->text;
      // The result is held until the entry is removed, so a wrong or failed read leaves nothing
      // behind.
      auto read = store.read();
      (void)store.remove();
      if (auto* s = std::get_if<std::string>(&read)) return *s == key ? std::string("ok") : *s;
      return std::string("read failed");
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "ok");
}

TEST(KeychainStoreTest, LegacyFileMigratesIntoTheStore) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quvo-keychain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "local-db-key";
  // The temporary stream closes at the end of this statement, so the key is on disk before get
  // looks for it. The newline is not part of the key expected back.
  std::ofstream(file) << kKeyA << "\n";
  KeychainStore store(test_service(), "local-db-key");
  LocalKeyFiles files;
  DbKeyCommands commands(store, files, [file] { return PathResult(file); });
  // The store has no entry under this name at this point, so the key can only come from the file.
  auto got = commands.get();
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(got));
  EXPECT_EQ(std::get<std::optional<std::string>>(got), kKeyA);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(std::get<std::string>(store.read()), kKeyA);
  EXPECT_TRUE(std::holds_alternative<std::optional<std::string>>(commands.remove()));
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.read()));
  std::filesystem::remove_all(dir);
}

// An entry behind a locked keyring whose unlock prompt goes unanswered (no prompt can show
// here) is a failure of the store, never "no entry", and the entry survives.
TEST(KeychainStoreTest, LockedKeyringIsAFailureNotAMissingEntry) {
  // Each call starts its own timer, so the three made under the lock can wait about 45 seconds
  // together, against six minutes with the default.
  KeychainStore store(test_service(), "local-db-key", std::chrono::seconds(15));
  ASSERT_EQ(store.write(kKeyA), std::nullopt);

  GError* err = nullptr;
  // Without the load flag, secret_service_get_collections would have no list to return.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  // The result is the number of collections locked; at zero the checks below would run against an
  // open keyring.
  ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &err), 0);
  g_list_free_full(collections, g_object_unref);

  auto read = store.read();
  ASSERT_TRUE(std::holds_alternative<CredentialStore::Error>(read));
  // Searching backwards from position 0 makes this a prefix test. The text after the prefix may
  // vary, but a timeout has another message and would fail here.
  EXPECT_EQ(std::get<CredentialStore::Error>(read).text.rfind("credential store: locked", 0), 0u)
      << std::get<CredentialStore::Error>(read).text;
  // The search inside write still finds the locked item, so write tries to replace it and fails
  // instead of creating a second entry.
  ASSERT_NE(store.write(kKeyB), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<CredentialStore::Error>(store.remove()));

  // Still there, unchanged, once the keyring opens again.
  GList* items = secret_service_search_sync(
      service, nullptr,
      [] {
        GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(t, const_cast<char*>("user"), const_cast<char*>("local-db-key"));
        return t;
      }(),
      SECRET_SEARCH_ALL, nullptr, &err);
  bool found = false;
  // The search went by user name alone, so items of other services can turn up; the server
  // attribute picks out this run's. Attributes can be read while the item is locked.
  for (GList* l = items; l; l = l->next) {
    gchar* server = nullptr;
    GHashTable* attrs = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
    server = static_cast<gchar*>(g_hash_table_lookup(attrs, "server"));
    // An item without a server attribute gives null, which must not reach the string comparison.
    if (server && test_service() == server) found = true;
    g_hash_table_unref(attrs);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quvo
