/*
 * Runs the real setup step and the link hooks over a fake application that logs window calls and
 * events. Tests put links into the fake facility or the argument list, then compare both the queue
 * and the exact order of log entries.
 */
#include "core/app_links.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/pending_links.h"
#include "core/test_support/fake_app.h"

namespace quvo {
namespace {

using Strings = std::vector<std::string>;

// Stands in for the system's link facility: it records registered schemes, answers the links a
// test has set, and keeps the listener so that a test can call it.
class RecordingDeepLinks : public DeepLinks {
 public:
  std::optional<std::string> register_scheme(std::string_view scheme) override {
    registered.emplace_back(scheme);
    return std::nullopt;
  }
  std::variant<std::vector<std::string>, std::string> current_links() override { return current; }
  void on_new_link(std::function<void(std::string)> l) override { listener = std::move(l); }

  Strings registered;
  Strings current;
  std::function<void(std::string)> listener;
};

class LinkApp : public testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  DeepLinks* deep_links() override { return &deep; }
  RecordingDeepLinks deep;
};

// Link intake inside the real setup step, over a fake application.
class AppLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = testing::context_from_sources(assets_.table());
    ASSERT_TRUE(std::holds_alternative<AppContext>(built)) << std::get<std::string>(built);
    context_ = std::make_unique<AppContext>(std::move(std::get<AppContext>(built)));
    app_ = std::make_unique<LinkApp>(*context_);
    // The host fetches the queue from the application's state, so it has to be there before setup
    // runs.
    app_->state().manage(std::make_shared<PendingLinks>());
  }
  // Taking the links also empties the queue, so each call sees only what arrived since the last
  // one.
  Strings queued() { return app_->state().get<PendingLinks>()->take(); }
  // Drops whatever setup logged before the first matching entry; the result is empty when there is
  // none.
  Strings log_from(const std::string& first) {
    auto it = std::find(app_->log.begin(), app_->log.end(), first);
    return Strings(it, app_->log.end());
  }

  testing::FixtureAssets assets_{{{"/index.html", "<html></html>"}}, {}};
  // Declared before app_, which is built on it and is therefore destroyed first.
  std::unique_ptr<AppContext> context_;
  std::unique_ptr<LinkApp> app_;
};

TEST_F(AppLinksTest, HiddenStartQueuesAndEmitsThenHides) {
  // The same link comes from the command line in capitals and from the facility in lower case, and
  // the queue is expected to hold it once.
  app_->args_list = {"/usr/bin/quvo", "--hidden", "QUVO://u/bob"};
  app_->deep.current = {"quvo://u/bob"};
  ASSERT_EQ(setup_app(*app_, link_setup_hooks()), std::nullopt);
  EXPECT_EQ(app_->deep.registered, Strings{"quvo"});
  EXPECT_EQ(queued(), Strings{"quvo://u/bob"});
  // One show and one event per batch (facility, then command line), and the window ends hidden.
  const Strings show = {"window.unminimize", "window.show", "window.focus", "emit main quvo:links"};
  Strings want;
  // Two batches of four entries and the final hide make nine.
  for (int batch = 0; batch < 2; ++batch) want.insert(want.end(), show.begin(), show.end());
  want.push_back("window.hide");
  EXPECT_EQ(log_from("window.unminimize"), want);
}

TEST_F(AppLinksTest, NewLinkEventsAndSecondLaunches) {
  ASSERT_EQ(setup_app(*app_, link_setup_hooks()), std::nullopt);
  // Calling an empty std::function would throw, so the test stops here if setup installed no
  // listener.
  ASSERT_TRUE(app_->deep.listener);
  app_->log.clear();
  // The payload is a JSON list in text form, not a bare link.
  app_->deep.listener(R"(["quvo://g/abc"])");
  EXPECT_EQ(app_->log,
            (Strings{"window.unminimize", "window.show", "window.focus", "emit main quvo:links"}));
  EXPECT_EQ(queued(), Strings{"quvo://g/abc"});

  app_->log.clear();
  // A second launch without a link only brings the window forward: no event is sent and nothing is
  // queued.
  on_app_second_instance(*app_, {"/usr/bin/quvo"}, "/home/u");
  EXPECT_EQ(app_->log, (Strings{"window.unminimize", "window.show", "window.focus"}));
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace quvo
