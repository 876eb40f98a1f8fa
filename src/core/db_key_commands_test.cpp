/*
 * Runs the data-key commands through a CommandTable, as a dispatcher would find them, with an
 * in-memory store and no legacy file. The fakes are rebuilt for each command, so what must last
 * between commands sits in Shared. A second, unrelated test covers how link schemes are read from
 * the plugin settings.
 */
#include "core/db_key_commands.h"

#include <gtest/gtest.h>

#include "core/app_context.h"
#include "core/app_links.h"

namespace quvo {
namespace {

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Outlives the MemoryStore objects. If the secret lived in the store itself, the key saved by
// keychain_set would be gone when keychain_get made its own store.
struct Shared {
  std::optional<std::string> secret;
};

class MemoryStore : public CredentialStore {
 public:
  explicit MemoryStore(Shared& s) : s_(s) {}
  std::variant<std::string, NoEntry, Error> read() override {
    if (!s_.secret) return NoEntry{};
    return *s_.secret;
  }
  std::optional<Error> write(std::string_view v) override {
    s_.secret = std::string(v);
    return std::nullopt;
  }
  std::variant<std::monostate, NoEntry, Error> remove() override {
    s_.secret.reset();
    return std::monostate{};
  }

 private:
  Shared& s_;
};

// Answers NotFound to every read, so keychain_get falls through to the credential store.
class NoFiles : public KeyFiles {
 public:
  std::variant<std::string, NotFound, Error> read(const std::filesystem::path&) override {
    return NotFound{};
  }
  std::optional<Error> remove_if_exists(const std::filesystem::path&) override {
    return std::nullopt;
  }
};

TEST(DbKeyCommandsTest, AnswersThroughTheCommandTable) {
  Shared shared;
  CommandTable table;
  add_db_key_commands(table, [&shared] {
    return DbKeyAccess{std::make_unique<MemoryStore>(shared), std::make_unique<NoFiles>(),
                       [] { return PathResult(std::filesystem::path("/x/local-db-key")); }};
  });
  auto run = [&](const char* name, nlohmann::json args) {
    const TaskCommand* task = table.task(name);
    EXPECT_NE(task, nullptr) << name;
    // EXPECT_NE does not stop the test, so a missing command is turned into a failure here and not
    // called through a null pointer.
    return task ? (*task)(args) : CommandResult::failure("missing");
  };
  auto got = run("keychain_get", nlohmann::json::object());
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(got.value.is_null());

  EXPECT_FALSE(run("keychain_set", nlohmann::json::object()).ok) << "missing key";
  EXPECT_FALSE(run("keychain_set", {{"key", 5}}).ok) << "key of the wrong type";
  // A string passes the argument check and is refused by the key check, hence the fixed error text
  // below; the two cases above fail before any store is made.
  auto bad = run("keychain_set", {{"key", "short"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "local key: malformed");

  EXPECT_TRUE(run("keychain_set", {{"key", kKey}}).ok);
  got = run("keychain_get", nlohmann::json::object());
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.value, kKey);
  EXPECT_TRUE(run("keychain_delete", nlohmann::json::object()).ok);
  EXPECT_EQ(shared.secret, std::nullopt);
}

TEST(AppLinksTest, SchemesFromTheDeepLinkSettings) {
  AppContext context;
  context.config.plugin_settings = nlohmann::json::parse(
      R"({"deep-link": {"desktop": {"schemes": ["quvo", 3, "other"]}}, "updater": {}})");
  // The number 3 is dropped and the strings keep their order. The cases below give an array where
  // an object is expected, and then null settings; both must yield an empty list.
  EXPECT_EQ(link_schemes(context), (std::vector<std::string>{"quvo", "other"}));
  context.config.plugin_settings = nlohmann::json::parse(R"({"deep-link": {"desktop": []}})");
  EXPECT_TRUE(link_schemes(context).empty());
  context.config.plugin_settings = nullptr;
  EXPECT_TRUE(link_schemes(context).empty());
}

}  // namespace
}  // namespace quvo
