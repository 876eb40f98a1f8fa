/*
 * Table-driven tests for the tray texts and for the UTF-8 helpers beneath them, with cases placed
 * on both sides of each limit.
 */
#include "core/tray_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/unicode_text.h"

namespace quvo {
namespace {

TEST(TrayText, TooltipForUnreadCounts) {
  const struct {
    std::uint32_t count;
    const char* want;
  } cases[] = {{0, "Quvo"},
               {1, "Quvo (1)"},
               {99, "Quvo (99)"},
               {100, "Quvo (99+)"},
               {4294967295u, "Quvo (99+)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(tooltip_text(c.count), c.want);
  }
}

TEST(TrayText, SanitizeLabel) {
  const std::string seventy(70, 'a');
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, one code point
  // One more than the limit of 64. Each code point takes four bytes, so the expected label is the
  // first 256 bytes.
  std::string astral_65;
  for (int i = 0; i < 65; ++i) astral_65 += astral;
  // The literal with the C1 control is split before "B" because B is a hex digit and would be read
  // as part of the escape. In the cut case, 64 code points are 63 letters and one space, and that
  // space is trimmed.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"spaces and controls only", " \t\x01\x7F \xC2\x85 \xC2\x9F\xE3\x80\x80", "Open Quvo"},
      {"empty", "", "Open Quvo"},
      {"70 characters keep 64", seventy, std::string(64, 'a')},
      {"tab inside is removed", "Open\tQuvo", "OpenQuvo"},
      {"C1 control inside is removed",
       "A\xC2\x80"
       "B",
       "AB"},
      {"outer Unicode spaces trimmed", "\xE2\x80\x83 Offnen \xC2\xA0", "Offnen"},
      {"code points above U+FFFF count once", astral_65, astral_65.substr(0, 64 * 4)},
      {"space at the cut is trimmed", std::string(63, 'b') + "  c", std::string(63, 'b')},
      {"non-ASCII kept", "Открыть Quvo", "Открыть Quvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_tray_label(c.text, "Open Quvo"), c.want);
  }
}

// The rejected inputs cover overlong forms, surrogates, values above U+10FFFF, a truncated
// sequence, a lone continuation byte and a byte UTF-8 does not use.
TEST(UnicodeText, ValidatesUtf8) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {{"plain", true},     {"\xC3\xA9", true},      {"\xF4\x8F\xBF\xBF", true},
               {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
               {"\xE2\x82", false}, {"\x80", false},         {"\xFF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(UnicodeText, KeepsCodePointsWithoutSplittingSequences) {
  // The second character takes two bytes, so two code points are three bytes here.
  EXPECT_EQ(keep_code_points("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(keep_code_points("ab", 5), "ab");
}

}  // namespace
}  // namespace quvo
