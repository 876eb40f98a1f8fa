/*
 * Runs start_app against a FakeBuilder, which records the registrations and makes a FakeApp whose
 * log shows the order of calls. The first tests check the sequence, the window's navigation and
 * permission rules, the hidden start and the failures before the loop. WindowAndTrayTest then
 * starts the app once per test and fires the window and tray callbacks that the setup step
 * installed. Two small tests cover the context thread and the state registry by themselves.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/pending_links.h"
#include "core/shell_commands.h"
#include "core/test_support/fake_app.h"

namespace quvo {
namespace {

// FakeBuilder records the start-up sequence and builds a FakeApp.
class FakeBuilder : public AppBuilder {
 public:
  void add_facility(FacilityRegistration f) override { facilities.push_back(std::move(f)); }
  StateRegistry& state() override { return state_; }
  void set_invoke_handler(InvokeHandler h) override { invoke = std::move(h); }
  void set_setup(SetupStep s) override { setup = std::move(s); }
  // The test's settings go into the app before the setup step runs, because that step already
  // meets them: fail_at makes one of its calls fail, and args and tray_host decide whether the
  // window is hidden.
  std::optional<std::string> build(AppContext context) override {
    context_ = std::move(context);
    app = std::make_unique<testing::FakeApp>(*context_);
    app->fail_at = fail_at;
    app->args_list = args;
    app->tray_host = tray_host;
    // The builder's registry is not handed to the app. The app gets a PendingLinks of its own, but
    // only if start_app registered one with the builder.
    if (state_.get<PendingLinks>()) app->state().manage(std::make_shared<PendingLinks>());
    return setup ? setup(*app) : std::nullopt;
  }
  int run() override {
    ran = true;
    return 0;
  }

  std::vector<FacilityRegistration> facilities;
  InvokeHandler invoke;
  SetupStep setup;
  std::unique_ptr<testing::FakeApp> app;
  std::string fail_at;
  std::vector<std::string> args{"/usr/bin/quvo"};
  bool tray_host = true;
  bool ran = false;

 private:
  StateRegistry state_;
  std::optional<AppContext> context_;
};

class StartupTest : public ::testing::Test {
 protected:
  // With the default hooks the context is built on a real second thread, while start waits for it.
  int start(const StartHooks& hooks = {}) {
    ContextBuilder build = [this] { return testing::context_from_sources(assets_.table()); };
    return start_app(builder_, build, hooks, err_);
  }
  testing::FixtureAssets assets_{{{"/index.html", "<html></html>"}}, {}};
  FakeBuilder builder_;
  std::ostringstream err_;
};

TEST_F(StartupTest, RegistersFacilitiesInOrderThenSetsUpWindowAndTray) {
  bool second_instance_seen = false;
  StartHooks hooks;
  hooks.on_second_instance = [&](AppHandle&, std::vector<std::string>, std::string) {
    second_instance_seen = true;
  };
  hooks.setup.register_schemes = [](AppHandle& app) {
    static_cast<testing::FakeApp&>(app).log.push_back("f: schemes");
  };
  hooks.setup.queue_start_links = [](AppHandle& app) {
    static_cast<testing::FakeApp&>(app).log.push_back("g: start links");
  };
  ASSERT_EQ(start(hooks), 0) << err_.str();
  EXPECT_TRUE(builder_.ran);

  std::vector<FacilityKind> kinds;
  for (const auto& f : builder_.facilities) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, (std::vector<FacilityKind>{FacilityKind::single_instance,
                                              FacilityKind::deep_link, FacilityKind::window_state,
                                              FacilityKind::notification, FacilityKind::autostart,
                                              FacilityKind::updater, FacilityKind::opener}));
  ASSERT_TRUE(builder_.facilities[0].on_second_instance);
  // Calling the registered callback directly shows that the hook's function arrived in the
  // single-instance entry.
  builder_.facilities[0].on_second_instance(*builder_.app, {}, "");
  EXPECT_TRUE(second_instance_seen);
  EXPECT_EQ(builder_.facilities[4].settings["args"], nlohmann::json::array({"--hidden"}));
  EXPECT_EQ(builder_.facilities[2].settings["file"], ".window-state.json");
  EXPECT_NE(builder_.state().get<PendingLinks>(), nullptr);

  auto& app = *builder_.app;
  // The whole log is compared, so an extra or misplaced step fails the test. The 3 counts the menu
  // entries: open, a separator and quit.
  EXPECT_EQ(app.log, (std::vector<std::string>{"create_window main", "on_window_event main",
                                               "create_menu_item open", "create_menu_item quit",
                                               "create_menu 3", "create_tray main-tray",
                                               "f: schemes", "g: start links"}));
  EXPECT_EQ(app.window_spec.title, "Quvo");
  EXPECT_EQ(app.window_spec.url, "quvo-app://localhost/index.html");
  EXPECT_EQ(app.window_spec.width, 1280);
  EXPECT_EQ(app.window_spec.height, 820);
  EXPECT_EQ(app.window_spec.min_width, 1024);
  EXPECT_EQ(app.window_spec.min_height, 640);
  EXPECT_EQ(app.items[0]->text, "Open Quvo");
  EXPECT_EQ(app.items[1]->text, "Quit Quvo");
  EXPECT_EQ(app.menu_entries[1].item, nullptr) << "a separator between the items";
  EXPECT_EQ(app.main_tray->tooltip, "Quvo");
  EXPECT_FALSE(app.main_tray->spec.menu_on_left_click);
  auto* items = app.state().get<TrayMenuItems>();
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->open->id(), "open");
  EXPECT_EQ(items->quit->id(), "quit");

  // The installed invoke handler is the dispatcher over the shell's commands.
  CommandResult answer;
  // The handler answers true when it finds the command in the table and false when it does not, as
  // for "nope". This call goes to the dispatcher directly, without the request checks of the
  // page's channel.
  ASSERT_TRUE(builder_.invoke(app, {"notify_permission", {{"request", true}}, "main"},
                              [&](CommandResult r) { answer = r; }));
  EXPECT_EQ(answer.value, "granted");
  EXPECT_FALSE(builder_.invoke(app, {"nope", nlohmann::json::object(), "main"}, [](auto) {}));
}

TEST_F(StartupTest, NavigationFilterAllowsOnlyTheAssetOrigin) {
  ASSERT_EQ(start(), 0);
  const auto& filter = builder_.app->window_spec.navigation_filter;
  // Scheme and host must both match: "quvo-app" with another host is refused, and so is
  // "localhost" under https. The empty braces mean a target without a port.
  const struct {
    NavigationTarget target;
    bool allowed;
  } cases[] = {
      {{"quvo-app", "localhost", {}}, true},
      {{"quvo-app", "evil", {}}, false},
      {{"http", "localhost", 5173}, false},  // development server, but the flag is off
      {{"https", "localhost", {}}, false},
      {{"https", "example.org", {}}, false},
      {{"quvo", "add", {}}, false},
      {{"file", "", {}}, false},
      {{"about", "", {}}, false},
      {{"data", "", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.scheme + "://" + c.target.host);
    EXPECT_EQ(filter(c.target), c.allowed);
  }
  // With the development flag on, http on localhost is allowed with port 5173 but not without a
  // port.
  EXPECT_TRUE(is_allowed_navigation(builder_.app->context(), {"http", "localhost", 5173}, true));
  EXPECT_FALSE(is_allowed_navigation(builder_.app->context(), {"http", "localhost", {}}, true));
}

TEST_F(StartupTest, PagePermissionsOnlyForTheAssetOrigin) {
  ASSERT_EQ(start(), 0);
  const AppContext& ctx = builder_.app->context();
  const NavigationTarget local{"quvo-app", "localhost", {}};
  const NavigationTarget outside{"https", "example.org", {}};
  // The field c.local is the expected answer for the asset origin, while the variable local is
  // that origin itself. The outside origin must be refused for each row, even where the asset
  // origin is granted.
  const struct {
    PagePermission permission;
    bool local;
  } cases[] = {
      {PagePermission::audio_capture, true},       {PagePermission::video_capture, true},
      {PagePermission::audio_video_capture, true}, {PagePermission::geolocation, true},
      {PagePermission::notifications, false},      {PagePermission::screen_capture, false},
      {PagePermission::pointer_lock, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.permission));
    EXPECT_EQ(is_granted_permission(ctx, local, c.permission), c.local);
    EXPECT_FALSE(is_granted_permission(ctx, outside, c.permission));
  }
}

TEST_F(StartupTest, HiddenArgumentHidesTheWindowAfterTheLinks) {
  builder_.args = {"/usr/bin/quvo", "quvo://add/u/1", "--hidden"};
  StartHooks hooks;
  hooks.setup.queue_start_links = [](AppHandle& app) {
    static_cast<testing::FakeApp&>(app).log.push_back("g: start links");
  };
  ASSERT_EQ(start(hooks), 0);
  const auto& log = builder_.app->log;
  // Guards the log.size() - 2 below, which would wrap around on a shorter log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "g: start links");
  EXPECT_EQ(log.back(), "window.hide");

  // Without a tray host the window stays: nothing could bring it back.
  FakeBuilder no_tray;
  no_tray.args = {"/usr/bin/quvo", "--hidden"};
  no_tray.tray_host = false;
  ContextBuilder build = [this] { return testing::context_from_sources(assets_.table()); };
  ASSERT_EQ(start_app(no_tray, build, {}, err_), 0);
  EXPECT_EQ(no_tray.app->log.back(), "create_tray main-tray");

  // The argument must match exactly: neither "--hiddenx" nor "hidden" hides the window, so
  // creating the tray stays the last logged step.
  FakeBuilder other;
  other.args = {"/usr/bin/quvo", "--hiddenx", "hidden"};
  ASSERT_EQ(start_app(other, build, {}, err_), 0);
  EXPECT_EQ(other.app->log.back(), "create_tray main-tray");
}

TEST_F(StartupTest, FailuresBeforeTheLoopEndWith101) {
  const struct {
    const char* fail_at;
    const char* line;
  } cases[] = {
      {"window", "Quvo 桌面端启动失败: no display\n"},
      {"menu_item", "Quvo 桌面端启动失败: menu item refused\n"},
      {"tray", "Quvo 桌面端启动失败: bad PNG\n"},
  };
  // Each row makes another part of the setup step fail. Its text must follow the fixed prefix, and
  // run must not be reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FakeBuilder builder;
    builder.fail_at = c.fail_at;
    std::ostringstream err;
    ContextBuilder build = [this] { return testing::context_from_sources(assets_.table()); };
    EXPECT_EQ(start_app(builder, build, {}, err), 101);
    EXPECT_EQ(err.str(), c.line);
    EXPECT_FALSE(builder.ran);
  }

  // The variant holds the string "x", which counts as a failed context. That text must not show up
  // in err, where the fixed line is expected alone.
  FakeBuilder broken_context;
  std::ostringstream err;
  EXPECT_EQ(start_app(
                broken_context, [] { return std::variant<AppContext, std::string>("x"); }, {}, err),
            101);
  EXPECT_EQ(err.str(), std::string(kContextFailureLine) + "\n");

  FakeBuilder no_thread;
  std::ostringstream err2;
  StartHooks hooks;
  // Answers false without running the job, so the thread's own message must appear and not the one
  // for a failed context.
  hooks.context_thread = [](const std::function<void()>&) { return false; };
  EXPECT_EQ(start_app(
                no_thread, [] { return std::variant<AppContext, std::string>("x"); }, hooks, err2),
            101);
  EXPECT_EQ(err2.str(), "unable to create thread with 8MiB stack\n");
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The size is read on the new thread from its actual attributes, and compared after the join,
  // when the write to stack is complete.
  ASSERT_TRUE(run_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

// Starts the app in SetUp, so the log already holds the start-up steps; tests clear it before the
// action they check.
class WindowAndTrayTest : public StartupTest {
 protected:
  void SetUp() override { ASSERT_EQ(start(), 0); }
  testing::FakeApp& app() { return *builder_.app; }
};

TEST_F(WindowAndTrayTest, CloseRequestIsVetoedAndHides) {
  bool vetoed = false;
  WindowEvent close{WindowEvent::Kind::close_requested, [&] { vetoed = true; }};
  app().log.clear();
  app().window_handler(close);
  EXPECT_TRUE(vetoed);
  EXPECT_EQ(app().log, std::vector<std::string>{"window.hide"});
  // An event of another kind must not be vetoed; the callback fails the test if it is called.
  WindowEvent other{WindowEvent::Kind::other, [&] { FAIL(); }};
  app().window_handler(other);
}

// With no tray host the tray icon cannot bring a hidden window back: closing quits instead,
// and a host that goes away while the window is hidden shows it.
TEST_F(WindowAndTrayTest, WithoutATrayHostCloseQuits) {
  // The host flag is changed after start-up and still counts, so the handler looks at it when the
  // close request comes. The close is vetoed here too, and the program leaves through exit with
  // status 0.
  app().main_tray->host = false;
  bool vetoed = false;
  WindowEvent close{WindowEvent::Kind::close_requested, [&] { vetoed = true; }};
  app().log.clear();
  app().window_handler(close);
  EXPECT_TRUE(vetoed);
  EXPECT_EQ(app().exit_status, 0);
  EXPECT_TRUE(app().log.empty());

  app().main_tray->host = true;
  app().exit_status.reset();
  app().window_handler(close);
  EXPECT_EQ(app().log, std::vector<std::string>{"window.hide"});
  EXPECT_FALSE(app().exit_status);
  app().log.clear();
  // The window was hidden by the close just before. Losing the host must bring it back in the
  // order unminimize, show, focus; gaining a host changes nothing.
  app().main_tray->spec.on_host_changed(false);
  EXPECT_EQ(app().log,
            (std::vector<std::string>{"window.unminimize", "window.show", "window.focus"}));
  app().log.clear();
  app().main_tray->spec.on_host_changed(true);
  EXPECT_TRUE(app().log.empty());
}

TEST_F(WindowAndTrayTest, TrayClicksAndMenu) {
  // Just the release of the left button shows the window. The press is ignored, so one click does
  // not show it twice, and so are double clicks, other buttons and the pointer entering.
  const struct {
    TrayEvent event;
    bool shows;
  } cases[] = {
      {{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::up}, true},
      {{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::down}, false},
      {{TrayEvent::Kind::click, TrayEvent::Button::right, TrayEvent::State::up}, false},
      {{TrayEvent::Kind::click, TrayEvent::Button::middle, TrayEvent::State::up}, false},
      {{TrayEvent::Kind::double_click, TrayEvent::Button::left, TrayEvent::State::up}, false},
      {{TrayEvent::Kind::enter, TrayEvent::Button::left, TrayEvent::State::up}, false},
  };
  for (const auto& c : cases) {
    app().log.clear();
    app().main_tray->spec.on_tray_event(c.event);
    EXPECT_EQ(!app().log.empty(), c.shows);
  }
  app().log.clear();
  app().main_tray->spec.on_menu_event("open");
  EXPECT_EQ(app().log,
            (std::vector<std::string>{"window.unminimize", "window.show", "window.focus"}));
  // An unknown menu id is ignored, whereas "quit" asks for exit with status 0.
  app().main_tray->spec.on_menu_event("other");
  EXPECT_FALSE(app().exit_status);
  app().main_tray->spec.on_menu_event("quit");
  EXPECT_EQ(app().exit_status, 0);
}

TEST_F(WindowAndTrayTest, ShowMainWindowRunsEveryStepDespiteErrors) {
  // Every window step now reports an error, yet all three must still be logged: a failed
  // unminimize may not keep the window from being shown.
  app().main_window->fail_each_step = true;
  app().log.clear();
  show_main_window(app());
  EXPECT_EQ(app().log,
            (std::vector<std::string>{"window.unminimize", "window.show", "window.focus"}));
  app().main_window.reset();
  show_main_window(app());  // no window: nothing happens
}

// Values are keyed by their type, so a second PendingLinks throws even though it is another
// object. Asking for a type that was not registered gives null and does not throw.
TEST(StateRegistry, SecondValueOfATypeIsAProgrammingError) {
  StateRegistry registry;
  registry.manage(std::make_shared<PendingLinks>());
  EXPECT_THROW(registry.manage(std::make_shared<PendingLinks>()), std::logic_error);
  EXPECT_EQ(registry.get<TrayMenuItems>(), nullptr);
}

}  // namespace
}  // namespace quvo
