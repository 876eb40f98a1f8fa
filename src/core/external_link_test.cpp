/*
 * Runs external_link on a table of links and then on links around the length limit. The table
 * covers web links in their serialised form, mail links with their query filtered, and refusals.
 */
#include "core/external_link.h"

#include <string>

#include <gtest/gtest.h>

namespace quvo {
namespace {

TEST(ExternalLinkTest, ChecksAndAnswersTheCheckedForm) {
  struct Case {
    std::string url;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://example.org/a?b#c", "https://example.org/a?b#c"},
      {"HTTP://Example.ORG", "http://example.org/"},
      {"mailto:someone@example.org?subject=hi there",
       "mailto:someone@example.org?subject=hi%20there"},
      // The opener gets what was checked, not what the page wrote.
      {" \x01https://example.org/\t", "https://example.org/"},
      {"https:\\\\example.org\\a\\..\\b", "https://example.org/b"},
      {"https://exa\nmple.org/", "https://example.org/"},
      {"https://example.org/\"><x", "https://example.org/%22%3E%3Cx"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://:@example.org/", "https://example.org/"},
      // Mail links keep only the fields that fill in a message.
      {"mailto:a@b.example?subject=Hi&attach=/etc/passwd&body=x",
       "mailto:a@b.example?subject=Hi&body=x"},
      {"mailto:a@b.example?Attachment=%2Fetc%2Fpasswd&CC=c@d.example&BCC=e@f.example",
       "mailto:a@b.example?CC=c@d.example&BCC=e@f.example"},
      {"mailto:a@b.example?%61ttach=x&%73ubject=y", "mailto:a@b.example?%73ubject=y"},
      {"mailto:?to=a@b.example&bcc=x@y.example", "mailto:?bcc=x@y.example"},
      {"mailto:a@b.example?attach=x&&=&subject", "mailto:a@b.example?subject"},
      {"mailto:a@b.example?attach=x#frag", "mailto:a@b.example#frag"},
      {"https://example.org/?attach=1&x=2", "https://example.org/?attach=1&x=2"},
      // refused
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,x", nullptr},
      {"quvo://add", nullptr},
      {"ftp://example.org/", nullptr},
      {"https://user@example.org/", nullptr},
      {"https://:pw@example.org/", nullptr},
      {"mailto://u:p@example.org", nullptr},
      {"/relative/path", nullptr},
      {"https://exa mple.org/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The conversion to an optional string is needed because both arms of the conditional must
    // have a common type.
    EXPECT_EQ(external_link(c.url), c.want ? std::optional<std::string>(c.want) : std::nullopt);
  }
}

TEST(ExternalLinkTest, LengthLimitCountsBytesAsReceived) {
  const std::string head = "https://example.org/";
  // The head has 20 bytes, so 2048 - 20 = 2028 letters fill the link to exactly the limit.
  const std::string at_limit = head + std::string(kMaxExternalLinkBytes - head.size(), 'a');
  // The text is already in serialised form, so it must come back unchanged.
  EXPECT_EQ(external_link(at_limit), at_limit);
  // At 2049 bytes the link is refused before it is parsed.
  EXPECT_EQ(external_link(at_limit + "a"), std::nullopt);
  // Not trimmed first: surrounding spaces count towards the limit.
  EXPECT_EQ(external_link(at_limit + " "), std::nullopt);
}

}  // namespace
}  // namespace quvo
