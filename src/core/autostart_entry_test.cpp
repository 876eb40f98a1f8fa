/*
 * Tests the log-in entry at two levels. The AutostartEntryTest cases run the text, parsing and
 * path functions on literals, without touching the disk. The XdgAutostartTest cases drive the
 * class against a temporary folder, with an injected environment lookup in place of the real one,
 * and then inspect the file it leaves. Each of those tests starts from an empty root folder.
 */
#include "core/autostart_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quvo {
namespace {

namespace fs = std::filesystem;

// The expected lines show two layers of escaping. A quote, dollar sign or backtick first gets a
// backslash, and each backslash is then doubled, so a quote ends up behind two and a single
// backslash becomes four. A percent sign is doubled, and a line break gives no entry at all.
TEST(AutostartEntryTest, ExecQuotesTheProgramAndStartsItHidden) {
  const struct {
    const char* exe;
    const char* exec;  // null: no entry
  } cases[] = {
      {"/opt/quvo/quvo", R"(Exec="/opt/quvo/quvo" --hidden)"},
      {"/home/a b/Quvo App/quvo", R"(Exec="/home/a b/Quvo App/quvo" --hidden)"},
      {"/opt/it's \"q\"/quvo", R"(Exec="/opt/it's \\"q\\"/quvo" --hidden)"},
      {"/opt/100%/quvo", R"(Exec="/opt/100%%/quvo" --hidden)"},
      {"/opt/back\\slash/quvo", R"(Exec="/opt/back\\\\slash/quvo" --hidden)"},
      {"/opt/$HOME/`x`", R"(Exec="/opt/\\$HOME/\\`x\\`" --hidden)"},
      {"/opt/new\nline", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    const auto text = autostart_entry_text("Quvo", c.exe);
    if (!c.exec) {
      EXPECT_EQ(text, std::nullopt);
      continue;
    }
    ASSERT_TRUE(text);
    // The line breaks on both sides make this a match of the complete line, so nothing may follow
    // --hidden.
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *text;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text->rfind("[Desktop Entry]\nType=Application\nName=Quvo\n", 0), 0u);
    // Feeds the written text back to the parser: a fresh entry must read as on.
    EXPECT_TRUE(autostart_entry_enabled(*text));
  }
}

// Beyond the plain cases, the rows cover spaces around the equals sign with a CRLF line end, a
// commented-out key, a key that merely ends in Hidden, the key in another group, and an empty
// text.
TEST(AutostartEntryTest, HiddenInTheMainGroupTurnsTheEntryOff) {
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=q\n", true},           {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false}, {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},    {"[Desktop Entry]\nX-Hidden=true\n", true},
      {"[Desktop Action a]\nHidden=true\n", true},   {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled);
  }
}

// The id already ends in ".desktop" and the suffix is still appended, so the name ends in it
// twice. The rows also show a trailing slash dropped, and that unset, empty and relative values
// all lead to the home folder.
TEST(AutostartEntryTest, PathFollowsTheConfigFolder) {
  const struct {
    const char* config;
    const char* home;
    const char* path;  // null: none
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart/im.quvo.desktop.desktop"},
      {"/cfg/", "/home/u", "/cfg/autostart/im.quvo.desktop.desktop"},
      {nullptr, "/home/u", "/home/u/.config/autostart/im.quvo.desktop.desktop"},
      {"relative", "/home/u", "/home/u/.config/autostart/im.quvo.desktop.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/im.quvo.desktop.desktop"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(unset)");
    // A null pointer stored in the map plays the part of an unset variable, as getenv would answer
    // it.
    std::map<std::string, const char*> env{{"XDG_CONFIG_HOME", c.config}, {"HOME", c.home}};
    const auto path =
        autostart_entry_path("im.quvo.desktop", [&](const char* name) { return env[name]; });
    if (c.path) {
      EXPECT_EQ(path, std::string(c.path));
    } else {
      EXPECT_EQ(path, std::nullopt);
    }
  }
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders;
    // the removal below clears leftovers of an earlier run with the same id.
    root_ = fs::temp_directory_path() / ("quvo-autostart-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set, and the folder is not created, so the first set_enabled(true) has to
    // make it.
    config_ = (root_ / "config").string();
  }
  void TearDown() override {
    // The overloads that take an error code do not throw, so trouble while cleaning up does not
    // fail a test.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  XdgAutostart make() {
    return XdgAutostart("Quvo", "im.quvo.desktop", "/opt/Quvo App/quvo",
                        [this](const char* name) -> const char* {
                          // HOME and every other name answer null, which keeps the tests away from
                          // the real user's settings. The pointer belongs to config_, so the
                          // fixture must outlive the object made here.
                          return std::string(name) == "XDG_CONFIG_HOME" ? config_.c_str() : nullptr;
                        });
  }
  std::string entry() const { return config_ + "/autostart/im.quvo.desktop.desktop"; }

  fs::path root_;
  std::string config_;
};

TEST_F(XdgAutostartTest, OnWritesTheEntryOffRemovesIt) {
  auto autostart = make();
  EXPECT_EQ(autostart.is_enabled(), (std::variant<bool, std::string>(false)));
  ASSERT_EQ(autostart.set_enabled(true), std::nullopt);  // creates the missing folders
  EXPECT_EQ(autostart.is_enabled(), (std::variant<bool, std::string>(true)));
  std::ifstream in(entry());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"/opt/Quvo App/quvo\" --hidden\n"), std::string::npos);
  // The mask leaves just the permission bits, which must be exactly 0644 whatever umask the test
  // runs under.
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Nothing but the entry is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_ + "/autostart"), {}), 1);
  ASSERT_EQ(autostart.set_enabled(true), std::nullopt);  // again: replaced, still on
  ASSERT_EQ(autostart.set_enabled(false), std::nullopt);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart.set_enabled(false), std::nullopt);  // already off
}

TEST_F(XdgAutostartTest, AnEntryTheUserHidIsOffAndOnReplacesIt) {
  fs::create_directories(config_ + "/autostart");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the entry is read.
  std::ofstream(entry()) << "[Desktop Entry]\nExec=quvo --hidden\nHidden=true\n";
  auto autostart = make();
  EXPECT_EQ(autostart.is_enabled(), (std::variant<bool, std::string>(false)));
  ASSERT_EQ(autostart.set_enabled(true), std::nullopt);
  // Holds because the entry is rewritten as a whole and the Hidden line goes with the old text.
  EXPECT_EQ(autostart.is_enabled(), (std::variant<bool, std::string>(true)));
}

TEST_F(XdgAutostartTest, AFolderThatCannotBeWrittenAnswersAText) {
  // Permission bits do not stop root, so the expected failure would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  fs::create_directories(config_ + "/autostart");
  // The folder can be listed and entered but takes no new files. Creating the folders still
  // succeeds since they exist, so the failure comes from making the temporary file, as the text
  // checked below shows.
  fs::permissions(config_ + "/autostart", fs::perms::owner_read | fs::perms::owner_exec);
  auto autostart = make();
  const auto err = autostart.set_enabled(true);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("launch at log-in: cannot write in " + config_ + "/autostart"),
            std::string::npos)
      << *err;
  EXPECT_EQ(autostart.is_enabled(), (std::variant<bool, std::string>(false)));
}

}  // namespace
}  // namespace quvo
