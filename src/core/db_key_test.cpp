/*
 * Tests the key check, the three key operations and the real file access. Most tests build a
 * Fixture, preset the fake entry and file, run one or more operations and compare the answer along
 * with what is left in both places. Setting an error text on a fake makes the matching call fail,
 * which shows how far an operation got before it stopped. The last test leaves the fakes and works
 * on a temporary folder and on made-up environment variables.
 */
#include "core/db_key.h"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quvo {
namespace {

const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Differs from kKeyA, so a test can tell whether an answer came from the file, the entry or a new
// set.
const std::string kKeyB = "bW9yZSt0aGFuLzMyK2J5dGVzKys5OTk5OTk5OTk5OTk=";
const std::filesystem::path kLegacy = "/data/com.quvo.desk/local-db-key";

// Holds one secret in memory. A preset error is tested before anything else, so a failing call
// leaves the secret unchanged.
class FakeStore : public CredentialStore {
 public:
  std::variant<std::string, NoEntry, Error> read() override {
    if (read_error) return Error{*read_error};
    if (!secret) return NoEntry{};
    return *secret;
  }
  std::optional<Error> write(std::string_view s) override {
    if (write_error) return Error{*write_error};
    secret = std::string(s);
    return std::nullopt;
  }
  std::variant<std::monostate, NoEntry, Error> remove() override {
    if (remove_error) return Error{*remove_error};
    // A missing secret is reported as NoEntry and not as success, which is what the "delete twice"
    // case relies on.
    if (!secret) return NoEntry{};
    secret.reset();
    return std::monostate{};
  }

  std::optional<std::string> secret;
  std::optional<std::string> read_error, write_error, remove_error;
};

// Maps paths to file contents. Removing a path that is not there succeeds, and read_error and
// remove_error are separate so that a file can be readable yet impossible to delete.
class FakeFiles : public KeyFiles {
 public:
  std::variant<std::string, NotFound, Error> read(const std::filesystem::path& p) override {
    if (read_error) return Error{*read_error};
    auto it = files.find(p);
    if (it == files.end()) return NotFound{};
    return it->second;
  }
  std::optional<Error> remove_if_exists(const std::filesystem::path& p) override {
    if (remove_error) return Error{*remove_error};
    files.erase(p);
    return std::nullopt;
  }

  std::map<std::filesystem::path, std::string> files;
  std::optional<std::string> read_error, remove_error;
};

struct Fixture {
  FakeStore store;
  FakeFiles files;
  // Declared after store and files because it is built from references to them.
  DbKeyCommands commands{store, files, [] { return PathResult(kLegacy); }};

  std::optional<std::string> file() const {
    auto it = files.files.find(kLegacy);
    return it == files.files.end() ? std::nullopt : std::optional(it->second);
  }
};

// Flattens an answer to one string for comparison: a key as it is, "null" for no key, and "error:
// " before an error text. A valid key has 44 characters, so it cannot be mistaken for "null".
std::string answer_text(const KeyAnswer& a) {
  if (const auto* e = std::get_if<KeyError>(&a)) return "error: " + e->text;
  const auto& key = std::get<std::optional<std::string>>(a);
  return key ? *key : "null";
}

TEST(DbKeyTest, KeyValidation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rows break one rule at a time where they can. A space appended to a key makes 45
  // characters and fails on length; a space put in place of the first character keeps 44 and fails
  // on the alphabet.
  const Case cases[] = {
      {kKeyA, true},
      {kKeyB, true},
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/0=", true},
      {"-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // URL-safe alphabet
      {"_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},    // 43
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // 45
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {kKeyA + " ", false},
      {" " + kKeyA.substr(1), false},
      {"AAAAAAAAAAAAAAAAAAAAA\xC3\xA9"
       "AAAAAAAAAAAAAAAAAAAA=",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_db_key(c.text), c.valid);
  }
}

// Every command in every combination of entry and legacy file states.
TEST(DbKeyTest, StateTable) {
  enum class Entry { absent, valid, malformed };
  enum class File { absent, valid, malformed };
  enum class Command { get, set, remove };
  // The answer is in the form answer_text gives; entry_after and file_after describe what must be
  // left once the command has run.
  struct Case {
    Entry entry;
    File file;
    Command command;
    std::string answer;
    std::optional<std::string> entry_after;
    bool file_after;
  };
  const std::string malformed_error = "error: local key: malformed";
  // A valid key and one space, 45 characters. The entry is checked as stored, so this is
  // malformed, while the same space around the key in the legacy file would be trimmed.
  const std::string bad_entry = kKeyA + " ";
  // For get the file decides whenever it exists: a valid one replaces the entry and disappears, a
  // malformed one gives an error and leaves both as they were. The entry's own state matters only
  // in the first three rows.
  const Case cases[] = {
      {Entry::absent, File::absent, Command::get, "null", std::nullopt, false},
      {Entry::valid, File::absent, Command::get, kKeyA, kKeyA, false},
      {Entry::malformed, File::absent, Command::get, malformed_error, bad_entry, false},
      {Entry::absent, File::valid, Command::get, kKeyB, kKeyB, false},
      {Entry::valid, File::valid, Command::get, kKeyB, kKeyB, false},
      {Entry::malformed, File::valid, Command::get, kKeyB, kKeyB, false},
      {Entry::absent, File::malformed, Command::get, malformed_error, std::nullopt, true},
      {Entry::valid, File::malformed, Command::get, malformed_error, kKeyA, true},
      {Entry::malformed, File::malformed, Command::get, malformed_error, bad_entry, true},

      // set also removes the legacy file, whatever it held
      {Entry::absent, File::absent, Command::set, "null", kKeyB, false},
      {Entry::valid, File::absent, Command::set, "null", kKeyB, false},
      {Entry::malformed, File::absent, Command::set, "null", kKeyB, false},
      {Entry::absent, File::valid, Command::set, "null", kKeyB, false},
      {Entry::valid, File::valid, Command::set, "null", kKeyB, false},
      {Entry::malformed, File::malformed, Command::set, "null", kKeyB, false},

      {Entry::absent, File::absent, Command::remove, "null", std::nullopt, false},
      {Entry::valid, File::absent, Command::remove, "null", std::nullopt, false},
      {Entry::malformed, File::valid, Command::remove, "null", std::nullopt, false},
      {Entry::valid, File::malformed, Command::remove, "null", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The states print as enumerator positions: "entry 1, file 2, command 0" is a valid entry with
    // a malformed file under get.
    SCOPED_TRACE(testing::Message()
                 << "entry " << static_cast<int>(c.entry) << ", file " << static_cast<int>(c.file)
                 << ", command " << static_cast<int>(c.command));
    // Each case starts from a new fixture, so nothing carries over from the row before.
    Fixture f;
    if (c.entry == Entry::valid) f.store.secret = kKeyA;
    if (c.entry == Entry::malformed) f.store.secret = bad_entry;
    // The file key carries the white space an editor leaves around it.
    if (c.file == File::valid) f.files.files[kLegacy] = " " + kKeyB + "\r\n";
    // Dropping the first character leaves 43 once the newline is trimmed, so the key fails on its
    // length.
    if (c.file == File::malformed) f.files.files[kLegacy] = kKeyB.substr(1) + "\n";
    KeyAnswer answer;
    switch (c.command) {
      case Command::get:
        answer = f.commands.get();
        break;
      case Command::set:
        // Stores kKeyB, while a valid entry starts as kKeyA, so a set that did not write would
        // show in entry_after.
        answer = f.commands.set(kKeyB);
        break;
      case Command::remove:
        answer = f.commands.remove();
        break;
    }
    EXPECT_EQ(answer_text(answer), c.answer);
    EXPECT_EQ(f.store.secret, c.entry_after);
    EXPECT_EQ(f.file().has_value(), c.file_after);
  }
}

TEST(DbKeyTest, MalformedSetChangesNothing) {
  // The first key would be valid if set trimmed its input as get trims the file; it does not, so
  // the newline makes it malformed.
  for (const std::string& key : {kKeyA + "\n", std::string("short="), std::string()}) {
    SCOPED_TRACE(key);
    Fixture f;
    f.store.secret = kKeyA;
    f.files.files[kLegacy] = kKeyB;
    EXPECT_EQ(answer_text(f.commands.set(key)), "error: local key: malformed");
    EXPECT_EQ(f.store.secret, kKeyA);
    // set checks the key before it writes or removes anything, so the old entry and the file both
    // survive.
    EXPECT_TRUE(f.file().has_value());
  }
}

// A stale legacy key must never come back over a newer key.
TEST(DbKeyTest, StaleLegacyKeyNeverOverwritesANewerKey) {
  Fixture f;
  f.files.files[kLegacy] = kKeyA;
  // The file can still be read, so get gets as far as writing the entry and fails only at the
  // removal.
  f.files.remove_error = "Permission denied";
  EXPECT_EQ(answer_text(f.commands.get()), "error: Permission denied");
  EXPECT_EQ(f.store.secret, kKeyA) << "written before the delete failed";
  // The page stores a new key while the file cannot be removed: it learns so.
  EXPECT_EQ(answer_text(f.commands.set(kKeyB)), "error: Permission denied");
  // At this point the entry holds kKeyB while the file still holds kKeyA. The repeated set can
  // remove the file and so ends the disagreement.
  f.files.remove_error.reset();
  EXPECT_EQ(answer_text(f.commands.set(kKeyB)), "null");
  EXPECT_FALSE(f.file().has_value());
  // With the file gone, this answer comes from the entry.
  EXPECT_EQ(answer_text(f.commands.get()), kKeyB);
}

TEST(DbKeyTest, FailuresLeaveTheStoresUntouched) {
  {
    SCOPED_TRACE("interrupted migration finishes on the next get");
    Fixture f;
    f.files.files[kLegacy] = kKeyB;
    f.files.remove_error = "Device or resource busy";
    EXPECT_EQ(answer_text(f.commands.get()), "error: Device or resource busy");
    EXPECT_TRUE(f.file().has_value());
    // The first get has already written kKeyB to the entry. The next one finds the file again,
    // writes the same key once more and then removes the file, so repeating the move does no harm.
    f.files.remove_error.reset();
    EXPECT_EQ(answer_text(f.commands.get()), kKeyB);
    EXPECT_FALSE(f.file().has_value());
  }
  {
    SCOPED_TRACE("store write fails: the file stays");
    Fixture f;
    f.files.files[kLegacy] = kKeyB;
    f.store.write_error = "The secure storage is locked";
    EXPECT_EQ(answer_text(f.commands.get()), "error: The secure storage is locked");
    // The write comes before the removal, so when it fails the file is still there as the only
    // copy of the key.
    EXPECT_TRUE(f.file().has_value());
    EXPECT_EQ(f.store.secret, std::nullopt);
  }
  {
    SCOPED_TRACE("store read fails: an error, not null");
    Fixture f;
    f.store.read_error = "No secret service";
    // An empty answer would say that no key exists, which a failed read cannot know.
    EXPECT_EQ(answer_text(f.commands.get()), "error: No secret service");
  }
  {
    SCOPED_TRACE("unreadable file");
    Fixture f;
    f.store.secret = kKeyA;
    f.files.read_error = "Is a directory";
    // An unreadable file is not treated as a missing one: get stops with the error and does not
    // fall back to the valid key in the entry.
    EXPECT_EQ(answer_text(f.commands.get()), "error: Is a directory");
    EXPECT_EQ(f.store.secret, kKeyA);
  }
  {
    SCOPED_TRACE("file not UTF-8");
    Fixture f;
    // The byte 0xFF never occurs in UTF-8. The text is refused before it is trimmed or checked as
    // a key, so nothing is written and the file stays.
    f.files.files[kLegacy] = kKeyA + "\xFF";
    EXPECT_EQ(answer_text(f.commands.get()), "error: the legacy key file is not UTF-8 text");
    EXPECT_TRUE(f.file().has_value());
    EXPECT_EQ(f.store.secret, std::nullopt);
  }
  {
    SCOPED_TRACE("delete: the file cannot go, the entry is kept");
    Fixture f;
    f.store.secret = kKeyA;
    f.files.files[kLegacy] = kKeyA;
    f.files.remove_error = "Read-only file system";
    EXPECT_EQ(answer_text(f.commands.remove()), "error: Read-only file system");
    // remove deletes the file first and stops when that fails, so the entry has not been touched.
    EXPECT_EQ(f.store.secret, kKeyA);
  }
  {
    SCOPED_TRACE("delete: store failure");
    Fixture f;
    f.store.secret = kKeyA;
    f.store.remove_error = "No secret service";
    // There is no file here, and removing a missing file succeeds, so the operation reaches the
    // store and passes its error on.
    EXPECT_EQ(answer_text(f.commands.remove()), "error: No secret service");
  }
  {
    SCOPED_TRACE("delete twice");
    Fixture f;
    f.store.secret = kKeyA;
    EXPECT_EQ(answer_text(f.commands.remove()), "null");
    // The second call gets NoEntry from the store, which counts as done.
    EXPECT_EQ(answer_text(f.commands.remove()), "null");
  }
}

TEST(DbKeyTest, PathResolverErrorsAnswerForEveryCommand) {
  FakeStore store;
  store.secret = kKeyA;
  FakeFiles files;
  // Built by hand because the resolver in Fixture always succeeds.
  DbKeyCommands commands(store, files, [] { return PathResult(PathError{"no data folder"}); });
  EXPECT_EQ(answer_text(commands.get()), "error: no data folder");
  EXPECT_EQ(answer_text(commands.set(kKeyB)), "error: no data folder");
  EXPECT_EQ(answer_text(commands.remove()), "error: no data folder");
  // set and remove would both have changed the entry, so this shows that the path is resolved
  // before the store is used.
  EXPECT_EQ(store.secret, kKeyA);
}

TEST(DbKeyTest, LocalFilesAndDataFolder) {
  // The process id in the name keeps test runs that overlap from sharing a folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quvo-db-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "local-db-key";
  LocalKeyFiles files;
  EXPECT_TRUE(std::holds_alternative<KeyFiles::NotFound>(files.read(file)));
  // Removing a file that does not exist is a success, which set and remove depend on when there is
  // no legacy file.
  EXPECT_EQ(files.remove_if_exists(file), std::nullopt);
  std::ofstream(file) << kKeyA << "\n";
  auto read = files.read(file);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  // The content comes back with its newline; trimming is left to get.
  EXPECT_EQ(std::get<std::string>(read), kKeyA + "\n");
  // A path below a regular file and a path that is a directory must both be errors. Read as
  // NotFound, they would make get go on to the entry.
  EXPECT_TRUE(std::holds_alternative<KeyFiles::Error>(files.read(file / "x")));
  EXPECT_TRUE(std::holds_alternative<KeyFiles::Error>(files.read(dir)));
  EXPECT_EQ(files.remove_if_exists(file), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);

  // Builds a lookup that stands in for getenv. It owns its copy of the map, so the pointers it
  // returns are valid for as long as that lookup exists.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  auto path_of = [](const PathResult& r) {
    const auto* p = std::get_if<std::filesystem::path>(&r);
    return p ? p->string() : "error";
  };
  EXPECT_EQ(path_of(legacy_key_file_path("a.b.c", env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}))),
            "/x/a.b.c/local-db-key");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require, and the path
  // falls back to .local/share under HOME.
  EXPECT_EQ(path_of(legacy_key_file_path("a.b.c", env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}))),
            "/h/.local/share/a.b.c/local-db-key");
  // With neither variable set there is no folder to build on, so the answer is a PathError and not
  // a relative path.
  EXPECT_EQ(path_of(legacy_key_file_path("a.b.c", env({}))), "error");
}

}  // namespace
}  // namespace quvo
