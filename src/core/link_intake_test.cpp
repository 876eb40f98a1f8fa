/*
 * Tests link intake against two fakes, with the real PendingLinks behind the host. FakeHost writes
 * down window and event calls in order, so a test can compare the exact sequence as well as the
 * queued links. Since take empties the queue, checking it also resets it for the next step of the
 * same test.
 */
#include "core/link_intake.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pending_links.h"

namespace quvo {
namespace {

using Strings = std::vector<std::string>;

// Passed explicitly in place of the default kAllowedLinkHosts, so the expected results do not
// depend on that list.
const std::string_view kHosts[] = {"quvo.example", "www.quvo.example", "app.quvo.example"};

// Stands in for the application. With registered false it answers no queue, as when PendingLinks
// was never put under management; queue itself then stays empty.
class FakeHost : public LinkIntakeHost {
 public:
  explicit FakeHost(bool registered = true) : registered_(registered) {}
  PendingLinks* pending_links() override { return registered_ ? &queue : nullptr; }
  void show_main_window() override { log.push_back("show"); }
  std::optional<std::string> emit_links_event() override {
    log.push_back("emit");
    return "no listener";  // an error the intake must ignore
  }

  PendingLinks queue;
  Strings log;

 private:
  bool registered_;
};

// Stands in for the facility: fail_on names the scheme whose registration is refused, and
// current_fails turns current_links into its error alternative.
class FakeDeepLinks : public DeepLinks {
 public:
  std::optional<std::string> register_scheme(std::string_view scheme) override {
    // Recorded before the refusal, so a failed scheme also appears in registered.
    registered.emplace_back(scheme);
    if (scheme == fail_on) return "registration refused";
    return std::nullopt;
  }
  std::variant<std::vector<std::string>, std::string> current_links() override {
    if (current_fails) return std::string("no current links");
    return current;
  }
  // The callback is not kept; the tests hand payloads to on_deep_link_url directly.
  void on_new_link(std::function<void(std::string)>) override {}

  Strings registered;
  std::string fail_on;
  Strings current;
  bool current_fails = false;
};

TEST(LinkIntakeTest, PushLinksBatchRules) {
  FakeHost host;
  push_links(host, {});
  EXPECT_TRUE(host.log.empty()) << "an empty batch shows nothing";

  push_links(host, {"quvo://a", "quvo://b", "quvo://a"});
  EXPECT_EQ(host.log, (Strings{"show", "emit"}));

  // All already queued: nothing added, still shown and announced.
  host.log.clear();
  push_links(host, {"quvo://b"});
  EXPECT_EQ(host.log, (Strings{"show", "emit"}));
  EXPECT_EQ(host.queue.take(), (Strings{"quvo://a", "quvo://b"}));

  Strings seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("quvo://l/" + std::to_string(i));
  for (const auto& link : seventeen) push_links(host, {link});
  EXPECT_EQ(host.queue.take(), Strings(seventeen.begin() + 1, seventeen.end()));
  EXPECT_TRUE(host.queue.take().empty());

  // Without a queue the merge is skipped, yet the window is shown and the event sent.
  FakeHost unregistered(false);
  push_links(unregistered, {"quvo://a"});
  EXPECT_EQ(unregistered.log, (Strings{"show", "emit"}));
}

TEST(LinkIntakeTest, DeepLinkPayloads) {
  struct Case {
    const char* payload;
    Strings queued;  // empty: the event is dropped, nothing shown
  };
  // The first case shows filtering link by link: the foreign host is left out, the other two stay,
  // and the host is lower-cased. From the fourth case on, one wrong item, a wrong JSON type or a
  // missing bracket drops everything.
  const Case cases[] = {
      {R"(["quvo://add?u=1", "https://QUVO.example/g/x", "https://evil.example/"])",
       {"quvo://add?u=1", "https://quvo.example/g/x"}},
      {R"(["https://evil.example/"])", {}},
      {R"([])", {}},
      {R"(["quvo://a", 7])", {}},
      {R"(["quvo://a", "not a url"])", {}},
      {R"({"url": "quvo://a"})", {}},
      {R"("quvo://a")", {}},
      {R"(["quvo://a")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    FakeHost host;
    on_deep_link_url(host, c.payload, kHosts);
    EXPECT_EQ(host.queue.take(), c.queued);
    // An empty expected list also demands an empty log: a dropped payload must not bring up the
    // window.
    EXPECT_EQ(host.log, c.queued.empty() ? Strings{} : (Strings{"show", "emit"}));
  }
}

TEST(LinkIntakeTest, SecondInstanceAlwaysShowsTheWindow) {
  struct Case {
    const char* name;
    Strings args;
    Strings queued;
    Strings log;
  };
  const Case cases[] = {
      {"no arguments", {"/usr/bin/quvo"}, {}, {"show"}},
      {"nothing accepted", {"/usr/bin/quvo", "--hidden", "http://quvo.example/"}, {}, {"show"}},
      {"links",
       {"/usr/bin/quvo", " quvo://a ", "x", "https://quvo.example"},
       {"quvo://a", "https://quvo.example/"},
       {"show", "emit", "show"}},
      // The program path is never a link, even when it looks like one.
      {"program path", {"quvo://self"}, {}, {"show"}},
      {"empty", {}, {}, {"show"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    on_second_instance(host, c.args, "/tmp", kHosts);
    EXPECT_EQ(host.queue.take(), c.queued);
    EXPECT_EQ(host.log, c.log);
  }
}

TEST(LinkIntakeTest, StartLinksComeFromTheFacilityThenTheCommandLine) {
  FakeHost host;
  FakeDeepLinks deep;
  deep.current = {"QUVO://add?u=1", "not a url", "https://evil.example/"};
  const Strings args = {"/usr/bin/quvo", "quvo://add?u=1", "--hidden", "https://quvo.example/u/2"};
  queue_start_links(host, deep, args, kHosts);
  // One show and emit per batch; the duplicate scheme link is queued once.
  EXPECT_EQ(host.log, (Strings{"show", "emit", "show", "emit"}));
  EXPECT_EQ(host.queue.take(), (Strings{"quvo://add?u=1", "https://quvo.example/u/2"}));

  FakeHost quiet;
  FakeDeepLinks failing;
  failing.current_fails = true;
  // The facility fails and no argument is a link, so both batches are empty and nothing may be
  // shown. The hosts are left to the default here.
  queue_start_links(quiet, failing, Strings{"/usr/bin/quvo", "--hidden"});
  EXPECT_TRUE(quiet.log.empty());

  // A failing facility must not keep the command line from being read.
  FakeHost args_only;
  queue_start_links(args_only, failing, Strings{"/usr/bin/quvo", "quvo://b"});
  EXPECT_EQ(args_only.queue.take(), (Strings{"quvo://b"}));
}

TEST(LinkIntakeTest, SchemeRegistrationStopsAtTheFirstFailure) {
  FakeDeepLinks deep;
  deep.fail_on = "second";
  register_link_schemes(deep, Strings{"first", "second", "third"});
  // "third" is missing because the loop returned after the refusal of "second".
  EXPECT_EQ(deep.registered, (Strings{"first", "second"}));
}

TEST(LinkIntakeTest, DeepLinkInArgs) {
  const Strings schemes = {"quvo"};
  // The scheme matches although it is written in capitals, because the parsed form is compared;
  // the answer is that form too.
  EXPECT_EQ(deep_link_in_args(Strings{"quvo", "QUVO:add?u=1"}, schemes), "quvo:add?u=1");
  // Two arguments after the program path are refused, even though the first alone would pass.
  EXPECT_EQ(deep_link_in_args(Strings{"quvo", "quvo://a", "b"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_in_args(Strings{"quvo", "https://quvo.example/"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_in_args(Strings{"quvo", "--hidden"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_in_args(Strings{"quvo"}, schemes), std::nullopt);
}

}  // namespace
}  // namespace quvo
