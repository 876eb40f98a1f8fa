/*
 * Checks parse_url against stored tables of expected answers and a few handwritten byte sequences.
 * Each table goes from load_rows to check_rows, which compares every component; a further test
 * feeds each expected href back in and wants it unchanged.
 */
#include "core/url.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quvo {
namespace {

using nlohmann::json;

// Never reports a problem itself: a missing file, broken JSON or a document without "rows" all
// give an empty array, which the row count assertion in check_rows then turns into a failure.
json load_rows(const std::string& name) {
  std::ifstream file(std::string(QUVO_URL_TESTDATA) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.contains("rows")) return json::array();
  return doc["rows"];
}

// Each row holds Node's URL answer (or ours, with a reason, where we
// deliberately differ): href or null for failure, and the components.
void check_rows(const json& rows) {
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    const std::string input = row["input"];
    // Dumping as JSON escapes control characters, so the input stays readable in the trace.
    SCOPED_TRACE(json(input).dump());
    const auto url = parse_url(input);
    if (row["href"].is_null()) {
      // The streamed href() is evaluated only when the expectation fails, which is just when url
      // holds a value.
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    // Leaves check_rows at the first URL that should have parsed, since the comparisons below
    // dereference url.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), row["href"]);
    EXPECT_EQ(url->protocol(), row["protocol"]);
    EXPECT_EQ(url->username(), row["username"]);
    EXPECT_EQ(url->password(), row["password"]);
    EXPECT_EQ(url->hostname(), row["hostname"]);
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", row["port"]);
    EXPECT_EQ(url->pathname(), row["pathname"]);
    EXPECT_EQ(url->search(), row["search"]);
    EXPECT_EQ(url->hash(), row["hash"]);
  }
}

TEST(UrlTest, MatchesOracleTable) { check_rows(load_rows("url_cases.json")); }

TEST(UrlTest, MatchesOracleOnMutations) { check_rows(load_rows("url_mutations.json")); }

TEST(UrlTest, MatchesOracleOnInternationalHosts) { check_rows(load_rows("url_idna.json")); }

TEST(UrlTest, ReparsingTheSerialisationIsStable) {
  for (const char* name : {"url_cases.json", "url_mutations.json", "url_idna.json"}) {
    for (const auto& row : load_rows(name)) {
      if (row["href"].is_null()) continue;
      const std::string href = row["href"];
      SCOPED_TRACE(href);
      const auto again = parse_url(href);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->href(), href);
    }
  }
}

TEST(UrlTest, IllFormedUtf8CountsAsReplacementCharacter) {
  struct Case {
    std::string input;
    const char* want;  // nullptr: failure
  };
  // A truncated sequence gives one replacement character: E2 82 before "x" yields one and keeps
  // the "x". ED A0 80 gives three, because A0 may not follow ED and then A0 and 80 each fail
  // alone. The last case passes its length, 9 + 1 + 1 = 11, to keep the embedded NUL.
  const Case cases[] = {
      {"http://a/\xFF", "http://a/%EF%BF%BD"},
      {"http://a/\xC3", "http://a/%EF%BF%BD"},
      {"http://a/\xE2\x82x", "http://a/%EF%BF%BDx"},
      {"http://a/\xED\xA0\x80", "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"foo:\xF0\x9F\x98", "foo:%EF%BF%BD"},
      {"http://a\xFF/", nullptr},
      {"http://a%FF/", nullptr},
      {std::string("http://a/\0b", 11), "http://a/%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    if (c.want == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->href(), c.want);
    }
  }
}

}  // namespace
}  // namespace quvo
