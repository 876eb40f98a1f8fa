/*
 * Checks access control at two levels. The fixture tests build a full context from the project's
 * sources and pin down which commands its capability yields and which requests are refused. The
 * last test feeds small handwritten manifests straight to the parser and resolver, to cover nested
 * sets, cycles, denials and unknown references without depending on the real configuration.
 */
#include "core/access_control.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/test_support/fake_app.h"

namespace quvo {
namespace {

// The exact set of keys expected from the real sources: 13 bare program commands and 2 event
// commands. Granting or removing a command in the capability means changing this list too.
const std::set<std::string> kGranted = {
    "autostart_set",     "desktop_info",        "keychain_delete",
    "keychain_get",      "keychain_set",        "notify",
    "notify_permission", "open_external",       "set_tray_labels",
    "set_unread",        "take_links",          "update_check",
    "update_install",    "plugin:event|listen", "plugin:event|unlisten"};

class AccessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = testing::context_from_sources(assets_.table());
    // The streamed std::get runs only when the assertion fails, which is when the variant holds
    // the error text.
    ASSERT_TRUE(std::holds_alternative<AppContext>(built)) << std::get<std::string>(built);
    ctx_ = std::move(std::get<AppContext>(built));
  }
  // Declared before ctx_ so that it is destroyed after it, since the context is built from this
  // fixture's table.
  testing::FixtureAssets assets_{{{"/index.html", "<html></html>"}}, {}};
  AppContext ctx_;
};

TEST_F(AccessControlTest, ProgramManifestHasAllowAndDenyPerCommand) {
  const auto& app = ctx_.access_manifests.at(std::string(kAppManifest));
  // 26 fits one allow and one deny permission for each of the 13 bare names in kGranted.
  EXPECT_EQ(app.permissions.size(), 26u);
  EXPECT_FALSE(app.default_set);
  EXPECT_EQ(app.permissions.at("allow-notify-permission").allow,
            std::vector<std::string>{"notify_permission"});
  EXPECT_EQ(app.permissions.at("deny-set-tray-labels").deny,
            std::vector<std::string>{"set_tray_labels"});
}

TEST_F(AccessControlTest, CapabilityResolvesToTheFifteenGrants) {
  std::set<std::string> keys;
  for (const auto& [key, entry] : ctx_.allowed_commands) {
    keys.insert(key);
    EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(entry.webviews.empty()) << key;
    EXPECT_TRUE(entry.local) << key;
  }
  // Comparing whole sets catches an extra grant as well as a missing one.
  EXPECT_EQ(keys, kGranted);
}

// Each refused row differs from a grant in one respect: the page's origin, the window label, or
// the key itself, including its letter case.
TEST_F(AccessControlTest, CheckRefusesEverythingOutsideTheGrants) {
  const struct {
    const char* key;
    const char* window;
    bool local;
    bool pass;
  } cases[] = {
      {"desktop_info", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"desktop_info", "main", false, false},  // a page of another origin
      {"desktop_info", "other", true, false},  // another window
      {"plugin:event|emit", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"no_such_command", "main", true, false},
      {"Desktop_Info", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto refusal = check_command(ctx_.allowed_commands, c.key, c.window, c.local);
    if (c.pass) {
      EXPECT_FALSE(refusal);
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(*refusal, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(AccessResolution, ExpandsSetsAndLetsDenialsWin) {
  // The two default sets refer to each other, so the resolver has to stop by itself when it comes
  // back to "thing:default".
  auto manifest = parse_manifest(nlohmann::json::parse(R"({
    "default": ["allow-a", "inner:default"],
    "permissions": [
      {"identifier": "allow-a", "allow": ["a"]},
      {"identifier": "allow-b", "allow": ["b"]},
      {"identifier": "deny-b", "deny": ["b"]}
    ]})"));
  auto inner = parse_manifest(nlohmann::json::parse(R"({
    "default": ["allow-c", "thing:default"],
    "permissions": [{"identifier": "allow-c", "allow": ["c"]}]})"));
  ASSERT_TRUE(std::holds_alternative<Manifest>(manifest));
  ASSERT_TRUE(std::holds_alternative<Manifest>(inner));
  std::map<std::string, Manifest> manifests = {{"thing", std::get<Manifest>(manifest)},
                                               {"inner", std::get<Manifest>(inner)}};
  // "thing:default" grants a and, through "inner:default", c. "thing:allow-b" then grants b and
  // "thing:deny-b" takes it away, which leaves two keys.
  Capability cap{"cap", {"main"}, true, {"thing:default", "thing:allow-b", "thing:deny-b"}};
  auto resolved = resolve_capability(manifests, cap);
  ASSERT_TRUE(std::holds_alternative<AllowedCommands>(resolved));
  std::set<std::string> keys;
  for (const auto& [key, entry] : std::get<AllowedCommands>(resolved)) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"plugin:thing|a", "plugin:inner|c"}));

  // A single unknown reference has to fail the whole capability, and the error repeats the
  // reference as it was written.
  cap.permissions = {"thing:allow-missing"};
  auto failed = resolve_capability(manifests, cap);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "unknown permission thing:allow-missing");
}

}  // namespace
}  // namespace quvo
