/*
 * Sends page requests through handle_request and dispatch_command into the table made by
 * shell_commands, with a FakeApp behind the commands, and checks both the reply and what the fakes
 * recorded. The fixture's call() is the usual path for this. Autostart and update commands start
 * as fixed refusals; two tests put working entries into the same table before they call them. The
 * last test leaves the table aside and follows PageDocument from one document to the next.
 */
#include "core/shell_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "core/command_channel.h"
#include "core/pending_links.h"
#include "core/test_support/fake_app.h"

namespace quvo {
namespace {

using nlohmann::json;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = testing::context_from_sources(assets_.table());
    // The assertion has to come before std::get<AppContext>, which would throw if the variant held
    // the error text. Its message is evaluated on failure alone, so std::get<std::string> does no
    // harm when the context is good.
    ASSERT_TRUE(std::holds_alternative<AppContext>(built)) << std::get<std::string>(built);
    ctx_ = std::move(std::get<AppContext>(built));
    app_ = std::make_unique<testing::FakeApp>(ctx_);
    app_->state().manage(std::make_shared<PendingLinks>());
    app_->main_tray = std::make_unique<testing::FakeTray>();
    table_ = shell_commands();
  }

  // call sends one request the way the page's channel does and answers its one reply.
  CommandResult call(const std::string& command, const std::string& args_json = "{}",
                     bool local = true, const std::string& window = "main") {
    // The callback writes to these two locals by reference, so the reply has to come before call
    // returns, for commands that run as tasks too. The count catches a lost reply as well as a
    // double one.
    int replies = 0;
    CommandResult out;
    // table_ is read when a request is dispatched, so entries added or a whole table replaced in
    // the test body take effect.
    InvokeHandler dispatch = [this](AppHandle& app, const Invocation& c, const Reply& r) {
      return dispatch_command(table_, app, c, r);
    };
    handle_request(dispatch, *app_, listeners_, {window, local, command, args_json},
                   [&](CommandResult r) {
                     ++replies;
                     out = std::move(r);
                   });
    EXPECT_EQ(replies, 1) << command;
    return out;
  }

  testing::FixtureAssets assets_{{{"/index.html", "<html></html>"}}, {}};
  AppContext ctx_;
  std::unique_ptr<testing::FakeApp> app_;
  CommandTable table_;
  EventListeners listeners_;
};

// The reply is compared as text, so the order of its keys counts. An autostart state that cannot
// be read is reported as false, not as an error.
TEST_F(CommandsTest, DesktopInfoAnswersVersionOsAndAutostart) {
  app_->autostart_fake.state = true;
  auto r = call("desktop_info");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"version":"1.0.1","os":"linux","autostart":true})");
  app_->autostart_fake.state = std::string("registry unreadable");
  EXPECT_EQ(call("desktop_info").value["autostart"], false);
}

// The count must be a JSON integer from 0 to 4294967295, the largest unsigned 32-bit value. One
// more is refused, and so is 2.0, although it is whole. 7 shows as "(7)", the largest count as
// "(99+)", and 0 leaves the bare name.
TEST_F(CommandsTest, SetUnreadTypesItsCountAndSetsTheTooltip) {
  const struct {
    const char* args;
    const char* tooltip;  // null: refused, tooltip unchanged
  } cases[] = {
      {R"({"count":0})", "Quvo"},
      {R"({"count":7})", "Quvo (7)"},
      {R"({"count":4294967295})", "Quvo (99+)"},
      {R"({"count":4294967296})", nullptr},
      {R"({"count":-1})", nullptr},
      {R"({"count":1.5})", nullptr},
      {R"({"count":2.0})", nullptr},
      {R"({"count":"3"})", nullptr},
      {R"({"count":null})", nullptr},
      {R"({})", nullptr},
      {R"([1])", nullptr},
      {R"({"count":)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    app_->main_tray->tooltip = "before";
    auto r = call("set_unread", c.args);
    if (c.tooltip) {
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.value.is_null());
      EXPECT_EQ(app_->main_tray->tooltip, c.tooltip);
    } else {
      EXPECT_FALSE(r.ok);
      // rfind with position 0 can match at the start only, so this checks the prefix and leaves
      // the detail open.
      EXPECT_EQ(r.error.rfind("invalid args for command set_unread: ", 0), 0u) << r.error;
      EXPECT_EQ(app_->main_tray->tooltip, "before");
    }
  }
  EXPECT_EQ(call("set_unread", "{}").error,
            "invalid args for command set_unread: missing required key count");
  EXPECT_EQ(call("set_unread", R"({"count":-1})").error,
            "invalid args for command set_unread: count must be an unsigned 32-bit integer");
}

TEST_F(CommandsTest, SetUnreadWithoutTrayStillAnswersNull) {
  app_->main_tray.reset();
  EXPECT_TRUE(call("set_unread", R"({"count":3})").ok);
}

TEST_F(CommandsTest, SetTrayLabels) {
  auto r = call("set_tray_labels", R"({"open":"Öffnen","quit":"Beenden"})");
  EXPECT_TRUE(r.ok);  // TrayMenuItems not registered yet: nothing to change
  testing::FakeMenuItem open("open", "Open Quvo"), quit("quit", "Quit Quvo");
  // TrayMenuItems holds plain pointers to these two locals, which die before app_ does, so labels
  // may be set only while this body runs.
  app_->state().manage(std::make_shared<TrayMenuItems>(TrayMenuItems{&open, &quit}));
  EXPECT_TRUE(call("set_tray_labels", R"({"open":" \u0001 ","quit":"Q\tuit"})").ok);
  EXPECT_EQ(open.text, "Open Quvo");
  EXPECT_EQ(quit.text, "Quit");
  open.fail = true;
  r = call("set_tray_labels", R"({"open":"A","quit":"B"})");
  EXPECT_EQ(r.error, "menu item gone");
  EXPECT_EQ(quit.text, "Quit") << "the quit item is left unchanged after the open item failed";
  EXPECT_FALSE(call("set_tray_labels", R"({"open":"A"})").ok);
}

// The title keeps 200 characters and the body 500. Here the title is 300 two-byte characters, and
// its first 200 take 400 bytes, hence substr(0, 400); a cut at 200 bytes would keep just 100 of
// them. Overlong text is shortened, not refused, and empty text is accepted.
TEST_F(CommandsTest, NotifyCutsTitleAndBodyByCharacters) {
  std::string title, body;
  for (int i = 0; i < 300; ++i) title += "\xC3\xA9";  // é, two bytes each
  body = std::string(600, 'b');
  ASSERT_TRUE(call("notify", json{{"title", title}, {"body", body}}.dump()).ok);
  ASSERT_EQ(app_->notifier_fake.shown.size(), 1u);
  EXPECT_EQ(app_->notifier_fake.shown[0].first, title.substr(0, 400));
  EXPECT_EQ(app_->notifier_fake.shown[0].second, std::string(500, 'b'));
  EXPECT_TRUE(call("notify", R"({"title":"","body":""})").ok);
  app_->notifier_fake.failure = "no notification service";
  EXPECT_EQ(call("notify", R"({"title":"t","body":"b"})").error, "no notification service");
  EXPECT_FALSE(call("notify", R"({"title":"t","body":5})").ok);
}

// The value of request does not change the answer, but its type is checked: "yes" and 1 are not
// converted to a boolean.
TEST_F(CommandsTest, NotifyPermissionIsGrantedForEitherBoolean) {
  EXPECT_EQ(call("notify_permission", R"({"request":false})").value, "granted");
  EXPECT_EQ(call("notify_permission", R"({"request":true})").value, "granted");
  EXPECT_FALSE(call("notify_permission", R"({"request":"yes"})").ok);
  EXPECT_FALSE(call("notify_permission", R"({"request":1})").ok);
}

TEST_F(CommandsTest, OpenExternalOpensOnlyCheckedWebAndMailLinks) {
  const std::string long_url = "https://example.org/" + std::string(2048 - 20, 'a');
  // opened is a plain pointer; the one into long_url stays valid because long_url outlives the
  // table.
  const struct {
    std::string url;
    const char* opened;  // null: refused
  } cases[] = {
      {"https://example.org/a?b#c", "https://example.org/a?b#c"},
      {"HTTP://example.org/", "http://example.org/"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {long_url, long_url.c_str()},
      {long_url + "a", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"quvo://add/u/1", nullptr},
      {"https://user@example.org/", nullptr},
      {"https://:secret@example.org/", nullptr},
      {"https://user:pw@example.org/", nullptr},
      {"not a url", nullptr},
      {"https://", nullptr},
      {"", nullptr},
      {" java\tscript:alert(1)", nullptr},
      // What is checked is what is opened: the cleaned form, not the raw text.
      {" https://exa\nmple.org/", "https://example.org/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    app_->opener_fake.opened.clear();
    auto r = call("open_external", json{{"url", c.url}}.dump());
    if (c.opened) {
      EXPECT_TRUE(r.ok) << r.error;
      ASSERT_EQ(app_->opener_fake.opened.size(), 1u);
      EXPECT_EQ(app_->opener_fake.opened[0], c.opened);
    } else {
      EXPECT_EQ(r.error, "refused");
      EXPECT_TRUE(app_->opener_fake.opened.empty());
    }
  }
}

TEST_F(CommandsTest, TakeLinksEmptiesTheQueue) {
  app_->state().get<PendingLinks>()->merge({"quvo://a", "https://quvo.app/g/x"});
  EXPECT_EQ(call("take_links").value, json::array({"quvo://a", "https://quvo.app/g/x"}));
  EXPECT_EQ(call("take_links").value, json::array());
}

TEST_F(CommandsTest, TakeLinksWithoutStateIsAFrameworkError) {
  // call() is tied to app_, which has a PendingLinks, so this request goes straight to
  // handle_request with an app that has none.
  testing::FakeApp bare(ctx_);
  CommandResult out;
  handle_request([this](AppHandle& a, const Invocation& c,
                        const Reply& r) { return dispatch_command(table_, a, c, r); },
                 bare, listeners_, {"main", true, "take_links", "{}"},
                 [&](CommandResult r) { out = r; });
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "state not managed: PendingLinks");
}

// These commands are permitted and in the table, yet they answer a fixed refusal and do not
// complain about missing arguments. The log must hold one spawn_task and nothing else.
TEST_F(CommandsTest, WaitingCommandsRunAsTasks) {
  for (const char* name : {"keychain_get", "keychain_set", "keychain_delete", "autostart_set",
                           "update_check", "update_install"}) {
    SCOPED_TRACE(name);
    app_->log.clear();
    auto r = call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string(name) + " is not available in this build");
    EXPECT_EQ(app_->log, std::vector<std::string>{"spawn_task"});
  }
}

TEST_F(CommandsTest, AutostartSetSwitchesTheFacilityThatDesktopInfoReads) {
  // Takes the place of the refusing autostart_set entry. The hook hands out the same fake that
  // desktop_info reads, so a change made by one command must show in the other.
  add_autostart_command(table_, [this]() -> Autostart* { return &app_->autostart_fake; });
  auto r = call("autostart_set", R"({"enabled":true})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(call("desktop_info").value["autostart"], true);
  ASSERT_TRUE(call("autostart_set", R"({"enabled":false})").ok);
  EXPECT_EQ(call("desktop_info").value["autostart"], false);

  for (const char* bad : {R"({})", R"({"enabled":"true"})", R"({"enabled":1})"}) {
    SCOPED_TRACE(bad);
    r = call("autostart_set", bad);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("enabled"), std::string::npos) << r.error;
  }
  // The state was already false, and it must stay so: a switch that failed may not be reported as
  // on.
  app_->autostart_fake.set_error = "launch at log-in: cannot write in /x: Permission denied";
  EXPECT_EQ(call("autostart_set", R"({"enabled":true})").error,
            "launch at log-in: cannot write in /x: Permission denied");
  EXPECT_EQ(call("desktop_info").value["autostart"], false);
}

// FeedHttp answers the manifest and the package from fields a test sets.
class FeedHttp : public UpdateHttp {
 public:
  // The manifest address is matched exactly and any other URL gets the package. The remaining two
  // arguments are ignored.
  std::variant<HttpAnswer, std::string> get(const std::string& url, const std::string&,
                                            std::size_t) override {
    if (url == "https://quvo.app/desktop/latest.json") return manifest;
    return package;
  }
  HttpAnswer manifest{200, ""};
  HttpAnswer package{200, ""};
};

TEST_F(CommandsTest, UpdateCommandsCheckDownloadAndInstall) {
  // An updater whose key no signature matches: what is refused must not reach install.
  const std::string pub =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEU3NzYzNzFBNkRFNjZBNwpSV1NuWnQ2bWNXTjNU"
      "bFhKS2R1ZEIzZWhhbE5zMTF6NDVyMHFLbkIvN3psSHkyQ1dDZ05UZTRsYQo=";
  auto http = std::make_shared<FeedHttp>();
  std::vector<std::string> installed;
  std::string settings_error;
  add_update_commands(
      table_, {[&]() -> std::variant<Updater, std::string> {
                 // settings_error is read at each call, so the text set near the end of the test
                 // reaches entries registered long before.
                 if (!settings_error.empty()) return settings_error;
                 return Updater::make({"https://quvo.app/desktop/latest.json", pub, "1.0.1"});
               },
               [http] {
                 // The hook must give away a unique_ptr while the test goes on changing the
                 // answers. Borrowed is therefore a small forwarder, and the one FeedHttp behind
                 // it is kept alive by a shared_ptr.
                 struct Borrowed : UpdateHttp {
                   std::shared_ptr<FeedHttp> to;
                   std::variant<HttpAnswer, std::string> get(const std::string& u,
                                                             const std::string& a,
                                                             std::size_t m) override {
                     return to->get(u, a, m);
                   }
                 };
                 auto b = std::make_unique<Borrowed>();
                 b->to = http;
                 return std::unique_ptr<UpdateHttp>(std::move(b));
               },
               [&](const std::string& package) -> std::optional<std::string> {
                 installed.push_back(package);
                 return std::nullopt;
               }});
  // notes goes in straight after the version's closing quote, so it must be empty or begin with a
  // comma.
  auto manifest = [](const char* version, const char* notes) {
    return std::string(R"({"version":")") + version + "\"" + notes +
           R"(,"platforms":{"linux-x86_64":{"url":"https://quvo.app/q","signature":)"
           R"("dW50cnVzdGVkIGNvbW1lbnQ6IHgKUlVTQQ=="}}})";
  };
  // The manifest names the running version, 1.0.1, so there is nothing newer: the check answers
  // null and the install an error.
  http->manifest.body = manifest("1.0.1", "");
  EXPECT_EQ(call("update_check").value, nullptr);
  EXPECT_EQ(call("update_install").error, "no_update");
  http->manifest.body = manifest("1.0.2", "");
  EXPECT_EQ(call("update_check").value.dump(), R"({"version":"1.0.2","notes":""})");
  http->manifest.body = manifest("1.0.2", R"(,"notes":"Fixes")");
  EXPECT_EQ(call("update_check").value.dump(), R"({"version":"1.0.2","notes":"Fixes"})");
  // The manifest is good from here and the download fails, first by its status and then, with
  // status 200, by its signature.
  http->package = {404, ""};
  EXPECT_EQ(call("update_install").error, "Download request failed with status: 404");
  http->package = {200, "program"};
  EXPECT_NE(call("update_install").error.find("The update's signature is not valid"),
            std::string::npos);
  EXPECT_TRUE(installed.empty());
  http->manifest = {503, ""};
  EXPECT_EQ(call("update_check").error, "Update manifest request failed with status: 503");
  // The manifest still answers 503, so getting this text shows that a settings error ends the
  // command before the manifest is fetched.
  settings_error = "the update endpoint is not an https URL: x";
  EXPECT_EQ(call("update_check").error, settings_error);
  EXPECT_EQ(call("update_install").error, settings_error);
}

// Permission stops a page that is not local, a window other than main, the emit command and an
// unknown name. A name of 5000 characters, or one with a byte that is not UTF-8, is refused as a
// name. "[]" is valid JSON but not an object.
TEST_F(CommandsTest, RefusedRequestsNeverReachACommand) {
  EXPECT_EQ(call("desktop_info", "{}", /*local=*/false).error,
            "Command desktop_info not allowed by ACL");
  EXPECT_EQ(call("set_unread", R"({"count":1})", true, "settings").error,
            "Command set_unread not allowed by ACL");
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"x"})").error,
            "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(call("unknown").error, "Command unknown not allowed by ACL");
  EXPECT_EQ(call(std::string(5000, 'x')).error, "invalid command name");
  EXPECT_EQ(call("desk\xFFtop").error, "invalid command name");
  EXPECT_EQ(call("desktop_info", "[]").error,
            "invalid args for command desktop_info: the arguments are not a valid JSON object");
  EXPECT_EQ(app_->main_tray->tooltip, "");
}

// Permission is decided before the table is searched. With an empty table desktop_info passes the
// first step and fails the second, hence "not found" where an unknown name gets "not allowed".
TEST_F(CommandsTest, PermittedCommandMissingFromTheTableIsUnknown) {
  table_ = CommandTable();
  EXPECT_EQ(call("desktop_info").error, "command desktop_info not found");
}

// listen answers the handler number, which is also the eventId that unlisten takes. Listeners keep
// their order of arrival: after 4 and 5, removing 4 leaves 5.
TEST_F(CommandsTest, ListenAndUnlisten) {
  auto r = call("plugin:event|listen", R"({"event":"quvo:links","handler":4})");
  EXPECT_EQ(r.value, 4);
  call("plugin:event|listen", R"({"event":"quvo:links","handler":5})");
  EXPECT_EQ(listeners_.listeners_of("quvo:links"), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_TRUE(call("plugin:event|unlisten", R"({"event":"quvo:links","eventId":4})").ok);
  EXPECT_EQ(listeners_.listeners_of("quvo:links"), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(call("plugin:event|listen", R"({"event":"bad name!","handler":1})").error,
            "invalid event name");
  EXPECT_FALSE(call("plugin:event|listen", R"({"event":"quvo:links"})").ok);
}

// Listeners belong to the document that made them: the same document keeps them whatever
// happened between its requests (a refused navigation, for one); a new document starts empty.
TEST(PageDocumentTest, ListenersLastAsLongAsTheirDocument) {
  PageDocument page;
  EXPECT_FALSE(page.is_current("a"));
  // enter answers true for a document that is new and false for the one already current, whose
  // listener 1 must survive.
  EXPECT_TRUE(page.enter("a"));
  page.listeners().listen("quvo:links", 1);
  EXPECT_FALSE(page.enter("a"));
  EXPECT_EQ(page.listeners().listeners_of("quvo:links"), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(page.is_current("a"));

  EXPECT_TRUE(page.enter("b"));
  EXPECT_FALSE(page.is_current("a"));  // its answers are no longer delivered
  EXPECT_TRUE(page.listeners().listeners_of("quvo:links").empty());
  // An earlier document never comes back to life by speaking again.
  page.listeners().listen("quvo:links", 2);
  // "a" was left for "b", so it counts as new again: neither its own listener 1 nor the 2 added
  // under "b" remains.
  EXPECT_TRUE(page.enter("a"));
  EXPECT_TRUE(page.listeners().listeners_of("quvo:links").empty());
}

}  // namespace
}  // namespace quvo
