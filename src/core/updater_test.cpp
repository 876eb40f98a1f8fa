/*
 * Tests the updater from version ordering to swapping the program on disk, without a network. Key,
 * signature and package fixtures are read from the folder in QUVO_UPDATE_TESTDATA, and base64
 * wraps them the way manifests and settings carry them. SignatureTest builds a real Updater around
 * those fixtures, and ScriptedHttp stands in for the server, so check and download run from
 * scripted answer to final text. ReplaceTest works on a made-up program in a temporary folder of
 * its own. In tables with an error column, null means that the case must succeed.
 */
#include "core/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quvo {
namespace {

namespace fs = std::filesystem;

// Binary mode matters because signatures cover exact bytes. A fixture that cannot be opened comes
// back as an empty string, so a wrong folder shows up later, in the tests that use the text.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QUVO_UPDATE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns three bytes at a time into four characters and pads the rest to a full group. Four input
// bytes take one turn of the loop and leave one over, giving eight characters that end in "==".
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or above would otherwise spread its
    // sign bits over its neighbours.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(abc[(v >> s) & 63]);
  }
  if (in.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(VersionTest, ComparesBySemanticPrecedence) {
  // Several pairs would come out the other way if compared as text: "1.0.10" against "1.0.9",
  // "beta.2" against "beta.11" and "2" against "10". The build-metadata pair must be equal, and a
  // longer pre-release list ranks above its own prefix.
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.0.10", "1.0.9", 1},
      {"1.0.1", "1.0.10", -1},
      {"1.0.1", "1.0.1", 0},
      {"1.0.0", "1.0.1", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.1+build.7", "1.0.1", 0},
      {"1.0.2-rc.1", "1.0.2", -1},
      {"1.0.2-rc.1", "1.0.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-2", "1.0.0-10", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_versions(*a, *b), c.want);
    // Swapping the arguments must flip the sign exactly, which holds compare_versions to -1, 0 and
    // 1, tighter than the <0, 0 or >0 its header promises.
    EXPECT_EQ(compare_versions(*b, *a), -c.want);
  }
  // Each text must be refused, not read in part. The last has a major number of twenty nines,
  // above the uint64 maximum of about 1.8e19, so overflow must count as a failure and not wrap
  // round.
  for (const char* bad :
       {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "v1.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
        "1.0.0+", " 1.0.0", "1.0.-1", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad));
  }
}

TEST(UpdateUrlTest, HttpsOrLoopbackOnly) {
  // The http row whose host merely begins like a loopback address shows that the whole host must
  // be compared, not a prefix. A user name and password rule out even an https URL.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://quvo.app/desktop/quvo", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]/x", true},
      {"http://quvo.app/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"ftp://quvo.app/x", false},
      {"file:///opt/quvo", false},
      {"https://u:p@quvo.app/x", false},
      {"quvo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(update_url_allowed(c.url), c.allowed);
  }
}

TEST(ManifestTest, OffersOnlyANewerVersionWithUrlAndSignature) {
  const std::string sig = base64(read_fixture("prehashed.minisig"));
  // version and entry are pasted in as raw JSON, so callers bring their own quotes and can pass a
  // bare 2 to get a wrong type. extra lands straight after the version and must start with a
  // comma.
  auto manifest = [&](const std::string& version, const std::string& entry,
                      const std::string& extra = "") {
    return R"({"version":)" + version + extra + R"(,"pub_date":"2026-12-01T00:00:00Z",)" +
           R"("platforms":{"linux-x86_64":)" + entry + "}}";
  };
  const std::string good = R"({"url":"https://quvo.app/q","signature":")" + sig + R"("})";
  // The rows with a bad package entry use version 2.0.0, newer than the running 1.0.9, so that the
  // entry is at fault and not an old version.
  const struct {
    std::string name;
    std::string body;
    const char* error;  // null: an answer
    bool offered;
  } cases[] = {
      {"newer", manifest(R"("1.0.10")", good), nullptr, true},
      {"same", manifest(R"("1.0.9")", good), nullptr, false},
      {"older", manifest(R"("1.0.2")", good), nullptr, false},
      {"pre-release of the running", manifest(R"("1.0.9-rc.1")", good), nullptr, false},
      {"not JSON", "{\"version\":", "the update manifest is not JSON", false},
      {"an array", "[]", "the update manifest is not JSON", false},
      {"no version", R"({"platforms":{}})", "the update manifest has no version", false},
      {"bad version", manifest(R"("1.0")", good),
       "the update manifest's version is not a semantic version", false},
      {"numeric version", manifest("2", good), "the update manifest has no version", false},
      {"no url", manifest(R"("2.0.0")", R"({"signature":")" + sig + R"("})"),
       "the update manifest has no url", false},
      {"no signature", manifest(R"("2.0.0")", R"({"url":"https://quvo.app/q"})"),
       "the update manifest has no signature", false},
      {"plain http", manifest(R"("2.0.0")", R"({"url":"http://quvo.app/q","signature":"x"})"),
       "the update's url is not https", false},
      {"bad Base64", manifest(R"("2.0.0")", R"({"url":"https://quvo.app/q","signature":"a*b"})"),
       "the update's signature is not valid Base64", false},
      {"other platform", R"({"version":"2.0.0","platforms":{"windows-x86_64":{}}})",
       "the update manifest has no package for linux-x86_64", false},
      {"notes not a text", manifest(R"("2.0.0")", good, R"(,"notes":5)"),
       "the update manifest's notes are not a text", false},
  };
  const auto running = parse_version("1.0.9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_manifest(c.body, *running, kUpdateTarget);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::optional<UpdateOffer>>(got)) << std::get<1>(got);
    const auto& offer = std::get<std::optional<UpdateOffer>>(got);
    ASSERT_EQ(offer.has_value(), c.offered);
    if (offer) {
      EXPECT_EQ(offer->version, "1.0.10");
      EXPECT_EQ(offer->notes, "");
      EXPECT_EQ(offer->url, "https://quvo.app/q");
      // The manifest holds the signature file in Base64, while the offer must hold the decoded
      // text.
      EXPECT_EQ(offer->signature, read_fixture("prehashed.minisig"));
    }
  }
  const auto with_notes = read_manifest(manifest(R"("1.1.0")", good, R"(,"notes":"Faster start")"),
                                        *running, kUpdateTarget);
  EXPECT_EQ(std::get<0>(with_notes)->notes, "Faster start");
}

class SignatureTest : public ::testing::Test {
 protected:
  Updater make(const std::string& pub = "key.pub") {
    UpdateSettings s;
    s.endpoint = "https://quvo.app/desktop/latest.json";
    s.pubkey = base64(read_fixture(pub));
    s.running_version = "1.0.1";
    auto made = Updater::make(s);
    // EXPECT is used because ASSERT needs a function returning void. The streamed std::get is
    // evaluated only when the check fails; the std::get below then throws and ends the test.
    EXPECT_TRUE(std::holds_alternative<Updater>(made)) << std::get<std::string>(made);
    return std::get<Updater>(std::move(made));
  }
  UpdateOffer offer(const std::string& sig_fixture, std::string version = "1.0.2") {
    UpdateOffer o;
    o.version = std::move(version);
    o.url = "https://quvo.app/q";
    o.signature = read_fixture(sig_fixture);
    return o;
  }
  std::string package_ = read_fixture("package.bin");
};

TEST_F(SignatureTest, MinisignSignaturesAreCheckedWholly) {
  // The matching row also offers 1.0.3, so the version agrees with the altered comment and the
  // refusal has to come from the signature over the comment.
  std::string changed_comment = read_fixture("prehashed.minisig");
  changed_comment.replace(changed_comment.find("1.0.2"), 5, "1.0.3");
  std::string changed_sig = read_fixture("legacy.minisig");
  // Character 20 of the second line falls at byte 15 of the decoded data, past minisign's two
  // algorithm bytes and eight key-id bytes. The change therefore hits the signature and not the
  // key id, and choosing A or B keeps the line valid Base64.
  const size_t line2 = changed_sig.find('\n') + 1;
  changed_sig[line2 + 20] = changed_sig[line2 + 20] == 'A' ? 'B' : 'A';
  std::string bad_base64 = read_fixture("prehashed.minisig");
  bad_base64[bad_base64.find('\n') + 5] = '*';
  // The rows aim at different checks, and the expected text tells which one answered. In the
  // old-version row the signature itself holds, but its comment names 1.0.0, so an earlier release
  // cannot pass as 1.0.2.
  const struct {
    std::string name;
    std::string signature;
    std::string version;
    std::string package;
    const char* error;  // null: accepted
  } cases[] = {
      {"prehashed ED", read_fixture("prehashed.minisig"), "1.0.2", package_, nullptr},
      {"legacy Ed", read_fixture("legacy.minisig"), "1.0.2", package_, nullptr},
      {"another key", read_fixture("other-key.minisig"), "1.0.2", package_,
       "the signature was made with another key"},
      {"changed file", read_fixture("prehashed.minisig"), "1.0.2", package_ + "x",
       "the signature does not match the package"},
      {"changed file, legacy", read_fixture("legacy.minisig"), "1.0.2", "Quvo" + package_.substr(4),
       "the signature does not match the package"},
      {"changed trusted comment", changed_comment, "1.0.3", package_,
       "the signature's trusted comment does not match"},
      {"changed signature", changed_sig, "1.0.2", package_, "the signature does not match"},
      {"old version signed", read_fixture("old-version.minisig"), "1.0.2", package_,
       "the package is signed for version 1.0.0, not 1.0.2"},
      {"offered under another version", read_fixture("prehashed.minisig"), "1.0.5", package_,
       "the package is signed for version 1.0.2, not 1.0.5"},
      {"bad Base64", bad_base64, "1.0.2", package_, "the signature is not valid Base64"},
      {"not a signature", "hello", "1.0.2", package_, "the signature is malformed"},
  };
  const Updater updater = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = offer("prehashed.minisig", c.version);
    o.signature = c.signature;
    const auto err = updater.verify(o, c.package);
    if (!c.error) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    }
  }
  // The same signature under the other key's updater: its id differs.
  EXPECT_TRUE(make("other.pub").verify(offer("prehashed.minisig"), package_));
}

// Repairs one bad setting before breaking the next, so each text can be traced to a single field.
TEST(UpdaterSettingsTest, BadSettingsAnswerTheirText) {
  UpdateSettings s;
  s.endpoint = "http://quvo.app/desktop/latest.json";
  s.pubkey = base64(read_fixture("key.pub"));
  s.running_version = "1.0.1";
  EXPECT_EQ(std::get<std::string>(Updater::make(s)),
            "the update endpoint is not an https URL: http://quvo.app/desktop/latest.json");
  s.endpoint = "https://quvo.app/desktop/latest.json";
  s.pubkey = "not base64!";
  EXPECT_EQ(std::get<std::string>(Updater::make(s)),
            "the updater's the public key is not valid Base64");
  // Valid Base64 this time, but the key line inside has just four characters, too few for a
  // 32-byte Ed25519 key, so the failure moves from decoding to the key check.
  s.pubkey = base64("untrusted comment: x\nRWQ=\n");
  EXPECT_EQ(std::get<std::string>(Updater::make(s)),
            "the updater's the public key is not a minisign Ed25519 key");
}

// ScriptedHttp answers each URL from a table and keeps the requests.
class ScriptedHttp : public UpdateHttp {
 public:
  // Notes the request before looking up the answer, so URLs without a route are kept too. A body
  // over max_bytes becomes an error text, as UpdateHttp asks; one of exactly that size is
  // returned.
  std::variant<HttpAnswer, std::string> get(const std::string& url, const std::string& accept,
                                            std::size_t max_bytes) override {
    requests.push_back(url + " " + accept);
    const auto it = answers.find(url);
    if (it == answers.end()) return std::string("no route");
    if (const auto* a = std::get_if<HttpAnswer>(&it->second); a && a->body.size() > max_bytes) {
      return std::string("the answer is larger than ") + std::to_string(max_bytes) + " bytes";
    }
    return it->second;
  }
  std::map<std::string, std::variant<HttpAnswer, std::string>> answers;
  std::vector<std::string> requests;
};

TEST_F(SignatureTest, CheckAndDownloadAnswerTheirFailureTexts) {
  ScriptedHttp http;
  const std::string endpoint = "https://quvo.app/desktop/latest.json";
  http.answers[endpoint] = HttpAnswer{
      200, R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://quvo.app/q",)"
           R"("signature":")" +
               base64(read_fixture("prehashed.minisig")) + R"("}}})"};
  const Updater updater = make();
  auto checked = updater.check(http);
  ASSERT_TRUE(std::get<0>(checked));
  const UpdateOffer offer = *std::get<0>(checked);
  EXPECT_EQ(http.requests, std::vector<std::string>{endpoint + " application/json"});

  // A bad status and a lost connection get different prefixes. The truncated row arrives with
  // status 200, so nothing in the answer gives it away and the signature check must catch it.
  const struct {
    std::string name;
    std::variant<HttpAnswer, std::string> answer;
    const char* error;  // null: the package
  } cases[] = {
      {"good", HttpAnswer{200, package_}, nullptr},
      {"404", HttpAnswer{404, "gone"}, "Download request failed with status: 404"},
      {"302 left over", HttpAnswer{302, ""}, "Download request failed with status: 302"},
      {"cut off", std::string("the connection closed early"),
       "Download failed: the connection closed early"},
      {"truncated", HttpAnswer{200, package_.substr(0, 5)},
       "The update's signature is not valid: the signature does not match the package"},
      {"empty", HttpAnswer{200, ""}, "Download failed: empty package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.answers["https://quvo.app/q"] = c.answer;
    // Cleared so that the check below sees this row's requests alone: one GET, with no retry after
    // a failure.
    http.requests.clear();
    auto got = updater.download(http, offer);
    EXPECT_EQ(http.requests,
              std::vector<std::string>{"https://quvo.app/q application/octet-stream"});
    if (!c.error) {
      // Both alternatives of this variant are std::string, so std::get by type would not compile;
      // index 0 is the package and index 1 the error text.
      ASSERT_EQ(got.index(), 0u) << std::get<1>(got);
      EXPECT_EQ(std::get<0>(got), package_);
    } else {
      ASSERT_EQ(got.index(), 1u);
      EXPECT_EQ(std::get<1>(got), c.error);
    }
  }

  http.answers[endpoint] = HttpAnswer{500, ""};
  EXPECT_EQ(std::get<std::string>(updater.check(http)),
            "Update manifest request failed with status: 500");
  http.answers.erase(endpoint);
  EXPECT_EQ(std::get<std::string>(updater.check(http)),
            "Could not fetch the update manifest: no route");
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and remove_all clears
    // what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("quvo-replace-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "quvo").string();
    std::ofstream(exe_) << "old program";
    // The old program gets mode 0700 while the test expects 0755 afterwards, so a mode merely
    // carried over would be noticed.
    fs::permissions(exe_, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes the folder's write permission away, and without it the files inside could not
    // be removed. The error_code overloads keep a failed clean-up from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string contents() const {
    std::ifstream in(exe_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string exe_;
};

TEST_F(ReplaceTest, ThePackageTakesTheProgramsPlaceExecutable) {
  ASSERT_EQ(replace_executable(exe_, "new program"), std::nullopt);
  EXPECT_EQ(contents(), "new program");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);  // no temporary file left
}

TEST_F(ReplaceTest, AFolderTheUserCannotWriteAnswersAClearText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  // The folder can still be listed and entered, but no file can be created in it, which the
  // replacement needs for its temporary file. The program stays readable for the last check.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto err = replace_executable(exe_, "new program");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Cannot install the update: the program's folder " + dir_.string() +
                      " cannot be written (Permission denied). Install the new version by hand.");
  EXPECT_EQ(contents(), "old program");
}

}  // namespace
}  // namespace quvo
