/*
 * Checks registration against files in temporary folders, and link tracking with empty paths,
 * which works because only register_scheme touches the disk. The file comparisons are on exact
 * text, so they also fix the layout of mimeapps.list and that existing entries stay.
 */
#include "qt/xdg_deep_links.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace quvo {
namespace {

std::string read_all(const QString& path) {
  QFile f(path);
  // A marker instead of a failure, so that a missing file shows up in the caller's comparison.
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll().toStdString();
}

using Strings = std::vector<std::string>;

TEST(XdgDeepLinksTest, RegistersTheSchemeForTheUser) {
  QTemporaryDir dir;
  const QString data = dir.filePath("data"), config = dir.filePath("config");
  QDir().mkpath(config);
  QFile old(config + "/mimeapps.list");
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  // A default for another type, which must still be there after the registration.
  old.write("[Default Applications]\ntext/html=browser.desktop\n");
  old.close();

  // The space in the program's path makes the test cover the quoting in the Exec line.
  XdgDeepLinks links("com.quvo.test", "Quvo", {data, config, "/opt/Quvo App/quvo"}, {"quvo"},
                     {"/opt/Quvo App/quvo"});
  ASSERT_EQ(links.register_scheme("quvo"), std::nullopt);
  const std::string entry = read_all(data + "/applications/com.quvo.test.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/Quvo App/quvo\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quvo;\n"), std::string::npos) << entry;
  EXPECT_EQ(read_all(config + "/mimeapps.list"),
            "[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/quvo=com.quvo.test.desktop\n");
  // Registering again at the next start changes nothing.
  ASSERT_EQ(links.register_scheme("quvo"), std::nullopt);
  EXPECT_EQ(read_all(config + "/mimeapps.list"),
            "[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/quvo=com.quvo.test.desktop\n");
}

TEST(XdgDeepLinksTest, RegistrationFailureIsAnErrorText) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("data"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  XdgDeepLinks links("com.quvo.test", "Quvo", {dir.filePath("data"), dir.filePath("c"), "/q"},
                     {"quvo"}, {"/q"});
  // "data" is a plain file, so "data/applications" cannot be created and register_scheme returns
  // before it reaches mimeapps.list.
  EXPECT_TRUE(links.register_scheme("quvo").has_value());
}

TEST(XdgDeepLinksTest, CurrentLinkAndNewLinkEvents) {
  // The scheme matches whatever its case, and the stored link has it in lower case.
  XdgDeepLinks start("id", "Quvo", {}, {"quvo"}, {"/q", "QUVO://add?u=1"});
  EXPECT_EQ(std::get<Strings>(start.current_links()), Strings{"quvo://add?u=1"});

  XdgDeepLinks links("id", "Quvo", {}, {"quvo"}, {"/q", "--hidden"});
  EXPECT_TRUE(std::get<Strings>(links.current_links()).empty());
  Strings payloads;
  links.on_new_link([&](std::string p) { payloads.push_back(std::move(p)); });
  links.take_launch({"/q", "quvo://a b"});        // not a URL
  links.take_launch({"/q", "quvo://a", "more"});  // not exactly one argument
  links.take_launch({"/q", "https://quvo.example/"});
  links.take_launch({"/q", "quvo://g/x"});
  // Of the four launches only the last brings an event; the others are dropped without touching
  // the current link. The payload is the text of a JSON array, not the bare link.
  EXPECT_EQ(payloads, Strings{R"(["quvo://g/x"])"});
  EXPECT_EQ(std::get<Strings>(links.current_links()), Strings{"quvo://g/x"});
}

}  // namespace
}  // namespace quvo
