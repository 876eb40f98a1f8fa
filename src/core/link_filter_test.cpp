/*
 * Tests link acceptance with a fixed host list, so most expectations don't depend on the host the
 * build sets. A table covers normalize_link, and separate tests cover the length limit, the host
 * comparison and the walk through arguments. The built-in host table is checked by how its entries
 * relate, not by a fixed name.
 */
#include "core/link_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quvo {
namespace {

// Passed explicitly to override the default argument kAllowedLinkHosts.
const std::string_view kHosts[] = {"quvo.example", "www.quvo.example", "app.quvo.example"};

struct LinkCase {
  std::string input;
  const char* want;  // nullptr: dropped
};

TEST(LinkFilterTest, NormalizeLink) {
  // Host checks see the parser's result, so "quvo%2Eexample" matches once decoded, while a
  // trailing dot or a longer name that merely begins with an allowed host does not. For the
  // program's own scheme the host is free, but credentials are still refused.
  const LinkCase cases[] = {
      // the scheme link, as the parser serialises it
      {"quvo://add?u=abc&fp=1#x", "quvo://add?u=abc&fp=1#x"},
      {"quvo:add?u=abc", "quvo:add?u=abc"},
      {"QUVO://Host/Path", "quvo://Host/Path"},
      {"quvo:", "quvo:"},
      {"quvo://a/b c\x01<>", "quvo://a/b%20c%01%3C%3E"},
      {"\tquvo://a\n/b\r", "quvo://a/b"},
      {"quvo://a/./x/../y", "quvo://a/y"},
      // https on an allowed host
      {"https://quvo.example/u/abc", "https://quvo.example/u/abc"},
      {"https://QUVO.Example/u/abc", "https://quvo.example/u/abc"},
      {"HTTPS://www.quvo.example", "https://www.quvo.example/"},
      {"https://app.quvo.example:443/g/x?y#z", "https://app.quvo.example/g/x?y#z"},
      {"https://quvo%2Eexample/x", "https://quvo.example/x"},
      {"https://quvo.example\\u\\a", "https://quvo.example/u/a"},
      {"https://:@quvo.example/", "https://quvo.example/"},
      // trimming counts Unicode White_Space, not the length limit
      {"  \u3000quvo://x\u00a0 \n", "quvo://x"},
      // dropped
      {"", nullptr},
      {" \u2003 ", nullptr},
      {"quvo", nullptr},
      {"http://quvo.example/", nullptr},
      {"https://quvo.example:8443/", nullptr},
      {"https://quvo.example:0/", nullptr},
      {"https://user@quvo.example/", nullptr},
      {"https://:pw@quvo.example/", nullptr},
      {"quvo://user@host/", nullptr},
      {"quvo://:pw@host/", nullptr},
      {"https://evil.example/", nullptr},
      {"https://quvo.example.evil.example/", nullptr},
      {"https://quvo.example./", nullptr},
      {"https://evil.example\\@quvo.example/", nullptr},
      {"https://quvö.example/", nullptr},
      {"https://[::1]/", nullptr},
      {"wss://quvo.example/", nullptr},
      {"mailto:a@quvo.example", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://quvo.exa mple/", nullptr},
      {"quvo://a b/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both the decision and the exact serialised text are compared.
    EXPECT_EQ(normalize_link(c.input, kHosts),
              c.want ? std::optional<std::string>(c.want) : std::nullopt);
  }
}

TEST(LinkFilterTest, LengthLimitAppliesAfterTrimming) {
  const std::string at_limit = "quvo://x/" + std::string(kMaxLinkBytes - 9, 'a');
  ASSERT_EQ(at_limit.size(), 512u);
  // The spaces and the tab take the input over the limit, yet it passes because the trimmed text
  // is what gets measured.
  EXPECT_EQ(normalize_link("  " + at_limit + " \t", kHosts), at_limit);
  EXPECT_EQ(normalize_link(at_limit + "a", kHosts), std::nullopt);
  // Multi-byte characters count by their UTF-8 bytes.
  const std::string two_byte = "quvo://x/" + std::string(kMaxLinkBytes - 10, 'a') + "\u00e9";
  // 9 + 502 + 2 = 513 bytes, although the text has only 512 characters.
  EXPECT_EQ(normalize_link(two_byte, kHosts), std::nullopt);
}

TEST(LinkFilterTest, AllowedHostsCompareBytes) {
  EXPECT_TRUE(is_allowed_host("quvo.example", kHosts));
  EXPECT_TRUE(is_allowed_host("www.quvo.example", kHosts));
  EXPECT_TRUE(is_allowed_host("app.quvo.example", kHosts));
  // is_allowed_host does not fold case; mixed-case links pass normalize_link because the parser
  // lower-cases the host first.
  EXPECT_FALSE(is_allowed_host("QUVO.EXAMPLE", kHosts));
  EXPECT_FALSE(is_allowed_host("quvo.example.", kHosts));
  EXPECT_FALSE(is_allowed_host("", kHosts));
  // The build's table: the web host, its www form and its app subdomain.
  EXPECT_EQ(kAllowedLinkHosts[1], "www." + std::string(kAllowedLinkHosts[0]));
  EXPECT_EQ(kAllowedLinkHosts[2], "app." + std::string(kAllowedLinkHosts[0]));
  // No host list is given here, so this one runs against the built-in table. The default port
  // disappears and the empty path becomes a slash.
  EXPECT_EQ(normalize_link("https://" + std::string(kAllowedLinkHosts[2]) + ":443"),
            "https://" + std::string(kAllowedLinkHosts[2]) + "/");
  const std::string_view mine[] = {"links.test"};
  EXPECT_EQ(normalize_link("https://LINKS.test/a", mine), "https://links.test/a");
  // A list passed in replaces the built-in hosts and does not add to them.
  EXPECT_EQ(normalize_link("https://quvo.example/a", mine), std::nullopt);
}

TEST(LinkFilterTest, FirstLinkInArgsWalksOneIterator) {
  const std::vector<std::string> args = {"--hidden", "quvo://a", "junk", "https://QUVO.example/x",
                                         "http://quvo.example/"};
  // The span only views `args`, which must stay alive and unchanged during the walk.
  std::span<const std::string> rest = args;
  std::vector<std::string> found;
  while (auto link = first_link_in_args(rest, kHosts)) found.push_back(*link);
  // "--hidden" and "junk" are skipped on the way to the next link.
  EXPECT_EQ(found, (std::vector<std::string>{"quvo://a", "https://quvo.example/x"}));
  // The last call found no link but still used up the http argument, which is what ends the loop
  // with nothing left over.
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace quvo
