/*
 * Checks how a request path becomes a served response, and tests the policy and context helpers
 * behind it. The fixture turns a small in-memory file set into an AppContext, and its tests go
 * through find_asset or serve_asset, so lookup, decompression and policy insertion run together.
 * The ContentPolicy tests call the string functions directly with literal input, without a
 * context. The ContextBuild tests look at the settings a built context reports and at the version
 * parser. Most tests loop over a table of cases, with SCOPED_TRACE naming the failing row.
 */
#include "core/asset_origin.h"

#include <gtest/gtest.h>

#include <string>

#include "core/content_policy.h"
#include "core/test_support/fake_app.h"

namespace quvo {
namespace {

// Has a doctype and a plain <head> whose first child is a title, so a served copy shows whether
// the policy lands ahead of existing head content.
const char kIndex[] = "<!doctype html><html><head><title>Q</title></head><body></body></html>";

// Builds a fresh context for each test from the same file set. assets_ is declared before ctx_ and
// so is destroyed after it; this order matters because an AssetTable holds only spans and views
// into storage owned elsewhere.
class AssetOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = testing::context_from_sources(assets_.table());
    // The variant holds either the context or an error text. A fatal failure here makes gtest skip
    // the test body, so no test runs on an unset ctx_.
    ASSERT_TRUE(std::holds_alternative<AppContext>(built)) << std::get<std::string>(built);
    ctx_ = std::move(std::get<AppContext>(built));
  }

  // script-src of the policy inside a served page, source by source.
  static std::vector<std::string> script_sources(const std::string& body) {
    // The search text is 11 characters long with its trailing space, hence the 11 in the next
    // line. The space also keeps a longer directive name such as script-src-elem from matching.
    // The list then runs up to the next semicolon.
    const auto at = body.find("script-src ");
    std::string list = body.substr(at + 11, body.find(';', at) - at - 11);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size();) {
      // The last source has no space after it, so find answers npos and min caps it at the list's
      // length. For "'self' 'x'" (10 characters) the ends are 6 and 10, and i goes 0, 7, 11, which
      // stops the loop.
      const auto end = std::min(list.find(' ', i), list.size());
      out.push_back(list.substr(i, end - i));
      i = end + 1;
    }
    return out;
  }

  // The second argument holds the two script hashes that the policy test expects to find in
  // script-src. Both HTML pages have a <head>, and the "<corrupt>" entry is the one whose
  // decompression must fail.
  testing::FixtureAssets assets_{
      {{"/index.html", kIndex},
       {"/legal/privacy.html", "<html><head></head><body>privacy</body></html>"},
       {"/assets/app.js", "console.log(1)"},
       {"/assets/crypto.wasm", "WASM"},
       {"/assets/broken.js", "<corrupt>"},
       {"/manifest.webmanifest", "{}"},
       {"/favicon.svg", "<svg/>"},
       {"/stickers/walker/wave.svg", "<svg/>"},
       {"/icon-192.png", "\x89PNG"},
       {"/intro-poster.jpg", "\xff\xd8\xff"},
       {"/intro.mp4", "ftyp"},
       {"/intro.webm", "\x1a\x45\xdf\xa3"}},
      {"'sha256-AAAA'", "'sha256-BBBB'"}};
  AppContext ctx_;
};

// "/" reaches the index page through the last fallback: its candidates are "/", "/.html" and
// "//index.html", and none is stored. "/legal" falls through as well, because the store has
// "/legal/privacy.html" but neither "/legal.html" nor "/legal/index.html". A missing script is
// answered by the index page too, not by nothing.
TEST_F(AssetOriginTest, LookupOrderFallsBackToTheIndexPage) {
  const struct {
    const char* path;
    const char* served;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"/chats", "/index.html"},
      {"/chats/u:42", "/index.html"},
      {"/legal/privacy", "/legal/privacy.html"},
      {"/legal/privacy.html", "/legal/privacy.html"},
      {"/legal", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/missing.js", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedAsset* found = find_asset(ctx_.assets, c.path);
    // Must be fatal, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, c.served);
  }
}

TEST_F(AssetOriginTest, EveryServedPageCarriesThePolicyWithAllScriptHashes) {
  // Three of these paths end at the index page and one at the privacy page, so both direct hits
  // and fallbacks are checked for the policy.
  for (const char* path : {"/index.html", "/chats", "/", "/legal/privacy"}) {
    SCOPED_TRACE(path);
    const AssetResponse r = serve_asset(ctx_, path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, "text/html; charset=utf-8");
    const auto meta = r.body.find("<meta http-equiv=\"Content-Security-Policy\"");
    ASSERT_NE(meta, std::string::npos);
    // rfind looks backwards from the meta element for the nearest "<head>", which is 6 characters
    // long. Equality therefore means that nothing stands between the two.
    EXPECT_EQ(r.body.rfind("<head>", meta) + 6, meta) << "the policy comes first in head";
    // Compares the whole list, so a missing, extra or reordered source fails. Both hashes are
    // expected on every page, whichever page it is.
    EXPECT_EQ(script_sources(r.body), (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'",
                                                                "'sha256-AAAA'", "'sha256-BBBB'"}));
    // The closing semicolon is part of the search text, so an additional source at the end of the
    // directive would fail the check.
    EXPECT_NE(r.body.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    // Ignored (with a console error) in a meta element; the navigation filter covers framing.
    EXPECT_EQ(r.body.find("frame-ancestors"), std::string::npos);
    EXPECT_NE(r.body.find("frame-src 'none'"), std::string::npos);
    EXPECT_NE(r.body.find("connect-src 'self' https://api.test wss://api.test "
                          "https://media.test wss://media.test;"),
              std::string::npos);
  }
}

// Covers the branch of serve_asset that leaves the body alone. Several bodies start with bytes
// that are not valid UTF-8, which shows that the content passes through as raw bytes.
TEST_F(AssetOriginTest, OtherFilesAreServedAsStoredWithTheirType) {
  const struct {
    const char* path;
    const char* mime;
    std::string body;
  } cases[] = {
      {"/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/crypto.wasm", "application/wasm", "WASM"},
      {"/manifest.webmanifest", "application/manifest+json", "{}"},
      {"/favicon.svg", "image/svg+xml", "<svg/>"},
      {"/stickers/walker/wave.svg", "image/svg+xml", "<svg/>"},
      {"/icon-192.png", "image/png", "\x89PNG"},
      {"/intro-poster.jpg", "image/jpeg", "\xff\xd8\xff"},
      {"/intro.mp4", "video/mp4", "ftyp"},
      {"/intro.webm", "video/webm", "\x1a\x45\xdf\xa3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const AssetResponse r = serve_asset(ctx_, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, c.mime);
    // A meta element inside a script, image or video would damage the file, so the policy must
    // stay out of everything that is not an HTML page.
    EXPECT_EQ(r.body.find("Content-Security-Policy"), std::string::npos);
    EXPECT_EQ(r.body, c.body);
  }
}

// serve_asset returns before it reaches the policy step, because brotli_decompress gives up its
// partial output when a stream does not end properly.
TEST_F(AssetOriginTest, CorruptStreamIsAnErrorNotAPartialFile) {
  EXPECT_EQ(serve_asset(ctx_, "/assets/broken.js").status, 500);
}

// The rows cover a head tag with attributes, an upper-case tag, and a page without a head. In the
// last one <header> must not be taken for <head>: a new head element is opened right after the
// doctype.
TEST(ContentPolicy, MetaGoesFirstIntoHeadOrOpensOne) {
  const struct {
    const char* html;
    const char* want;
  } cases[] = {
      {"<html><head lang=x><title>t</title></head></html>",
       "<html><head lang=x><meta http-equiv=\"Content-Security-Policy\" content=\"p\">"
       "<title>t</title></head></html>"},
      {"<!DOCTYPE html><html><HEAD>x</HEAD>",
       "<!DOCTYPE html><html><HEAD><meta http-equiv=\"Content-Security-Policy\" content=\"p\">x"
       "</HEAD>"},
      {"<!doctype html><header>h</header>",
       "<!doctype html><head><meta http-equiv=\"Content-Security-Policy\" content=\"p\"></head>"
       "<header>h</header>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(insert_policy_meta(c.html, "p"), c.want);
  }
  // A raw quote in the policy would end the content attribute early, so a"b has to come out as
  // a&quot;b.
  EXPECT_NE(insert_policy_meta("<head>", "a\"b").find("content=\"a&quot;b\""), std::string::npos);
}

// Directive names are compared without regard to case ("Sandbox" goes) and as whole names
// ("frame-ancestors-x" stays). Empty pieces between semicolons vanish and outer spaces are
// trimmed, so a policy made up of dropped directives alone becomes an empty text.
TEST(ContentPolicy, MetaFormDropsOnlyWhatAMetaElementCannotCarry) {
  const struct {
    const char* policy;
    const char* want;
  } cases[] = {
      {"base-uri 'none'; frame-ancestors 'none'; frame-src 'none'",
       "base-uri 'none'; frame-src 'none'"},
      {"frame-ancestors 'none'", ""},
      {"Sandbox; report-uri /r; default-src 'self'", "default-src 'self'"},
      {"default-src 'self';  ; img-src data: ", "default-src 'self'; img-src data:"},
      {"frame-ancestors-x a; script-src 'self'", "frame-ancestors-x a; script-src 'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(meta_policy(c.policy), c.want);
  }
}

// The rows that must pass include a script with src and a blank body, a script inside a comment,
// and handler-like text within an attribute name or value. Those that must be found include code
// in the body of a script that also has src, unquoted and upper-case handlers, and a javascript:
// link with a leading space.
TEST(ContentPolicy, FindsInlineScripts) {
  const struct {
    const char* html;
    bool inline_script;
  } cases[] = {
      {"<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>", false},
      {"<script src=/intro.js>\n</script><style>p{}</style><p style=\"color:red\">", false},
      {"<!-- <script>alert(1)</script> --><p>x</p>", false},
      {"<p data-on=\"x\" title='onclick=1'>", false},
      {"<script>alert(1)</script>", true},
      {"<SCRIPT>\nboot()\n</SCRIPT>", true},
      {"<script src=\"/a.js\">extra()</script>", true},
      {"<img src=x onerror=\"alert(1)\">", true},
      {"<body ONLOAD='go()'>", true},
      {"<a href=\" javascript:alert(1)\">x</a>", true},
      {"<button onclick=go>b</button>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // Checks just whether something was found, not what the function reports about it.
    EXPECT_EQ(find_inline_script(c.html).has_value(), c.inline_script);
  }
}

// Builds its own context from a single page and no script hashes, since the settings checked here
// do not depend on the served files.
TEST(ContextBuild, ReportsPackageAndPluginSettings) {
  testing::FixtureAssets assets{{{"/index.html", kIndex}}, {}};
  auto built = testing::context_from_sources(assets.table());
  ASSERT_TRUE(std::holds_alternative<AppContext>(built));
  const AppContext& ctx = std::get<AppContext>(built);
  EXPECT_EQ(ctx.package.version.text(), "1.0.1");
  EXPECT_EQ(ctx.package.version.text(), ctx.config.app_version);
  EXPECT_EQ(ctx.package.package_name, "quvo-desktop");
  EXPECT_EQ(ctx.config.app_identifier.size(), 15u);
  EXPECT_EQ(ctx.config.content_security_policy.size(), 13u);
  const auto& plugins = ctx.config.plugin_settings;
  // Compares whole arrays, so a second scheme, or a second endpoint below, would fail as well.
  EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"quvo"}));
  EXPECT_EQ(plugins["updater"]["endpoints"], nlohmann::json::array({"https://web.test/desktop/latest.json"}));
  EXPECT_EQ(plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(ctx.asset_origin(), "quvo-app://localhost");
}

// A version needs three numeric parts: two parts, a suffix or a leading zero is refused. The round
// trip of 10.20.30 shows that parts with several digits and a trailing zero survive.
TEST(ContextBuild, UnparsableVersionFailsTheBuild) {
  EXPECT_FALSE(parse_semver("1.0"));
  EXPECT_FALSE(parse_semver("1.0.1-beta"));
  EXPECT_FALSE(parse_semver("01.0.1"));
  ASSERT_TRUE(parse_semver("10.20.30"));
  EXPECT_EQ(parse_semver("10.20.30")->text(), "10.20.30");
}

}  // namespace
}  // namespace quvo
