#include "qt/keychain_store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "core/db_key.h"

// Runs against a real Secret Service; see tests/keyring/with-keyring.sh.
namespace quvo {
namespace {

const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "bW9yZSt0aGFuLzMyK2J5dGVzKys5OTk5OTk5OTk5OTk=";

QString test_service() { return QStringLiteral("com.quvo.test%1").arg(::getpid()); }

class KeychainStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "keychain_store_test";
    static char* argv[] = {name, nullptr};
    app_ = new QCoreApplication(argc, argv);
  }
  static QCoreApplication* app_;
};
QCoreApplication* KeychainStoreTest::app_ = nullptr;

template <class T>
T wait_spinning(std::future<T>& f) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) loop.quit();
  });
  poll.start(5);
  loop.exec();
  return f.get();
}

TEST_F(KeychainStoreTest, RoundTripOnTheMainThread) {
  KeychainStore store(test_service(), "local-db-key");
  (void)store.remove();
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.read()));
  // The Secret Service reports no error for removing a missing entry.
  EXPECT_FALSE(std::holds_alternative<CredentialStore::Error>(store.remove()));
  ASSERT_EQ(store.write(kKeyA), std::nullopt);
  EXPECT_EQ(std::get<std::string>(store.read()), kKeyA);
  ASSERT_EQ(store.write(kKeyB), std::nullopt);
  EXPECT_EQ(std::get<std::string>(store.read()), kKeyB);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(store.remove()));
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.read()));
}

// Commands run on worker threads and several at once; their jobs go to the
// main thread, which keeps running its loop.
TEST_F(KeychainStoreTest, ConcurrentCallsFromWorkers) {
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(std::async(std::launch::async, [i] {
      KeychainStore store(test_service() + "-" + QString::number(i), "local-db-key");
      const std::string key = i % 2 ? kKeyA : kKeyB;
      if (auto err = store.write(key)) return "write: " + err->text;
      auto read = store.read();
      (void)store.remove();
      if (auto* s = std::get_if<std::string>(&read)) return *s == key ? std::string("ok") : *s;
      return std::string("read failed");
    }));
  }
  for (auto& r : results) EXPECT_EQ(wait_spinning(r), "ok");
}

TEST_F(KeychainStoreTest, LegacyFileMigratesIntoTheStore) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quvo-keychain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "local-db-key";
  std::ofstream(file) << kKeyA << "\n";
  KeychainStore store(test_service(), "local-db-key");
  LocalKeyFiles files;
  DbKeyCommands commands(store, files, [file] { return PathResult(file); });
  auto got = commands.get();
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(got));
  EXPECT_EQ(std::get<std::optional<std::string>>(got), kKeyA);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(std::get<std::string>(store.read()), kKeyA);
  EXPECT_TRUE(std::holds_alternative<std::optional<std::string>>(commands.remove()));
  EXPECT_TRUE(std::holds_alternative<CredentialStore::NoEntry>(store.read()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quvo
