/*
 * Compares whole output texts, so a changed line order, escape or newline makes a test fail. The
 * quoting and mimeapps.list tests run through tables of cases, while the desktop entry test calls
 * its function directly. No files are touched.
 */
#include "core/desktop_entry.h"

#include <gtest/gtest.h>

namespace quvo {
namespace {

TEST(DesktopEntryTest, ExecArgumentQuoting) {
  struct Case {
    std::string arg;
    // Holds nullopt where a control character must make the function refuse.
    std::optional<std::string> want;
  };
  // The percent case ends with two percents, not more, because the string escape doubles
  // backslashes only.
  const Case cases[] = {
      {"/usr/bin/quvo", R"("/usr/bin/quvo")"},
      {"/opt/My Apps/quvo", R"("/opt/My Apps/quvo")"},
      // quoted: \" \` \$ \\, then each backslash doubled by the string escape
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/quvo", R"("/100%%/quvo")"},
      {"/a\nb", std::nullopt},
      {"/a\tb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // Compares optionals, so a refusal and an empty string would count as different.
    EXPECT_EQ(desktop_exec_arg(c.arg), c.want);
  }
}

TEST(DesktopEntryTest, SchemeHandlerEntry) {
  EXPECT_EQ(scheme_handler_entry("Quvo", "/opt/quvo/quvo", "quvo"),
            "[Desktop Entry]\nType=Application\nName=Quvo\nExec=\"/opt/quvo/quvo\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/quvo;\n");
  // The newline would split the Exec line in two; desktop_exec_arg refuses it and the whole entry
  // is refused with it.
  EXPECT_EQ(scheme_handler_entry("Quvo", "/opt/\nquvo", "quvo"), std::nullopt);
}

TEST(DesktopEntryTest, DefaultHandlerKeepsOtherLines) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Where the same type also stands under Added Associations, that line must survive, which shows
  // that matching is bound to the group. The last case expects the missing final newline to be
  // supplied before the entry is added.
  const Case cases[] = {
      {"empty", "", "[Default Applications]\nx-scheme-handler/quvo=q.desktop\n"},
      {"replaces",
       "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quvo=old.desktop\n",
       "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quvo=q.desktop\n"},
      {"adds to the group before the next",
       "[Default Applications]\ntext/html=b.desktop\n[Added "
       "Associations]\nx-scheme-handler/quvo=z.desktop\n",
       "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quvo=q.desktop\n"
       "[Added Associations]\nx-scheme-handler/quvo=z.desktop\n"},
      {"adds a group", "[Added Associations]\na=b\n",
       "[Added Associations]\na=b\n[Default Applications]\nx-scheme-handler/quvo=q.desktop\n"},
      {"no final newline", "[Default Applications]\na=b",
       "[Default Applications]\na=b\nx-scheme-handler/quvo=q.desktop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_default_handler(c.before, "x-scheme-handler/quvo", "q.desktop"), c.after);
  }
}

}  // namespace
}  // namespace quvo
