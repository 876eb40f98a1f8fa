/*
 * Finds, downloads, verifies and installs a newer version of the program. Updater::make checks the
 * settings once; check then fetches the manifest and answers an offer, or an empty optional when
 * nothing newer exists. download answers the package only after verify has accepted its signature
 * and the version and platform signed with it. replace_executable verifies nothing itself, so it
 * must be given only bytes that download answered. Failures travel as texts in the return values.
 */
#include "core/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/url.h"

namespace quvo {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty text is refused, which is how an empty part from split, as in "1.0.0-a..b", makes a
// version invalid.
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "0" is accepted and "01" is not. A value that does not fit in 64 bits is refused by from_chars
// instead of wrapping.
std::optional<std::uint64_t> number_of(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parts are views into the caller's text and must not outlive it. Empty parts are kept, so
// "a..b" gives three parts and empty text gives one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The URL parser writes an IPv4 host as four decimal numbers.
  const auto parts = split(host, '.');
  // The digit check on each part matters: a name such as "127.0.0.example" also has four parts and
  // starts with 127, but is not a loopback address.
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (auto part : parts) {
    if (!all_digits(part) || part.size() > 3) return false;
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.size() > 256) return std::nullopt;
  // Build metadata is cut off first because it may contain a dash, as in "1.0.0+a-b", which would
  // otherwise be taken for a pre-release. It is checked and then dropped, so it plays no part in
  // comparisons.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // Only the first dash separates. "1.2.3-rc-1.2" has the pre-release parts "rc-1" and "2".
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // Without this, "1.2.3-" would pass as the plain release 1.2.3.
    if (pre.empty()) return std::nullopt;
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  const auto major = number_of(core[0]), minor = number_of(core[1]), patch = number_of(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto part : split(pre, '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      // compare_versions relies on this rule when it ranks numeric parts by their length.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    // Numeric parts compare as numbers, so rc.2 comes before rc.10 although "2" sorts after "10"
    // as text. They stay strings because they may exceed 64 bits.
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros a longer number is the larger one; this holds past 64 bits.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When the shared parts are equal, the longer list is newer: alpha comes before alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

// Applied both to the endpoint in the settings and to the package URL in the manifest. Plain http
// passes only for a loopback host, and a URL with a user name or password is refused.
bool update_url_allowed(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || !url->has_host() || !url->username().empty() || !url->password().empty()) {
    return false;
  }
  if (url->scheme() == "https") return true;
  return url->scheme() == "http" && loopback_host(url->hostname());
}

std::variant<std::optional<UpdateOffer>, std::string> read_manifest(std::string_view body,
                                                                    const Version& running,
                                                                    std::string_view target) {
  using Answer = std::variant<std::optional<UpdateOffer>, std::string>;
  // With exceptions off, malformed input comes back as a discarded value, which the next line
  // turns into an error text.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Answer("the update manifest is not JSON");
  // Answers a pointer into `doc`, or null when the member is missing or is not a string, so
  // callers treat both cases alike.
  auto text_member = [&](const nlohmann::json& obj, const char* name) -> const std::string* {
    const auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* version = text_member(doc, "version");
  if (!version) return Answer("the update manifest has no version");
  const auto offered = parse_version(*version);
  if (!offered) return Answer("the update manifest's version is not a semantic version");
  // Decided before the remaining members are read, so a manifest for the same or an older version
  // counts as no update even if it lists no package for this platform.
  if (compare_versions(*offered, running) <= 0) return Answer(std::nullopt);

  UpdateOffer offer;
  offer.version = *version;
  // Null notes count as absent, while any other non-text value is an error. A pub_date of the
  // wrong type is simply left out of the offer.
  if (doc.contains("notes") && !doc["notes"].is_null()) {
    const std::string* notes = text_member(doc, "notes");
    if (!notes) return Answer("the update manifest's notes are not a text");
    offer.notes = *notes;
  }
  if (const std::string* date = text_member(doc, "pub_date")) offer.pub_date = *date;
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return Answer("the update manifest has no platforms");
  }
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return Answer("the update manifest has no package for " + std::string(target));
  }
  const std::string* url = text_member(*entry, "url");
  if (!url || url->empty()) return Answer("the update manifest has no url");
  if (!update_url_allowed(*url)) return Answer("the update's url is not https");
  const std::string* signature = text_member(*entry, "signature");
  if (!signature || signature->empty()) return Answer("the update manifest has no signature");
  offer.url = *url;
  // The signature is the signature file itself or, as usual in manifests, its Base64 form.
  if (signature->rfind("untrusted comment: ", 0) == 0) {
    offer.signature = *signature;
  } else {
    const auto decoded = decode_base64_padded(*signature);
    if (!decoded) return Answer("the update's signature is not valid Base64");
    offer.signature = *decoded;
  }
  return Answer(std::move(offer));
}

// Ties the signed package to the offer: a package correctly signed for an older version is refused
// when the manifest announces it as a newer one. Versions are compared as exact text here, so
// "1.2.0" and "1.2.0+b" do not match.
std::optional<std::string> check_trusted_comment(std::string_view comment, std::string_view version,
                                                 std::string_view target) {
  std::optional<std::string_view> signed_version, signed_target;
  for (auto word : split(comment, ' ')) {
    // For "version:1.2.0 platform:x", these keep "1.2.0" and "x". If a word is repeated the last
    // one counts, and a missing one leaves the optional empty, which never equals the expected
    // text.
    if (word.rfind("version:", 0) == 0) signed_version = word.substr(8);
    if (word.rfind("platform:", 0) == 0) signed_target = word.substr(9);
  }
  if (signed_version != version) {
    return "the package is signed for version " + std::string(signed_version.value_or("(none)")) +
           ", not " + std::string(version);
  }
  if (signed_target != target) {
    return "the package is signed for platform " + std::string(signed_target.value_or("(none)")) +
           ", not " + std::string(target);
  }
  return std::nullopt;
}

std::variant<Updater, std::string> Updater::make(UpdateSettings settings) {
  if (!update_url_allowed(settings.endpoint)) {
    return "the update endpoint is not an https URL: " + settings.endpoint;
  }
  auto key = parse_minisign_key_base64(settings.pubkey);
  if (auto* err = std::get_if<std::string>(&key)) return "the updater's " + *err;
  auto running = parse_version(settings.running_version);
  if (!running) return "the running version is not a semantic version: " + settings.running_version;
  const MinisignKey k = std::get<MinisignKey>(key);
  // `settings` is moved only here because the error texts above still read from it.
  return Updater(std::move(settings), k, std::move(*running));
}

std::variant<std::optional<UpdateOffer>, std::string> Updater::check(UpdateHttp& http) const {
  auto got = http.get(settings_.endpoint, "application/json", settings_.max_manifest_bytes);
  if (auto* err = std::get_if<std::string>(&got))
    return "Could not fetch the update manifest: " + *err;
  const auto& answer = std::get<HttpAnswer>(got);
  // Only 2xx counts as success; any other status is reported before the body is looked at.
  if (answer.status < 200 || answer.status > 299) {
    return "Update manifest request failed with status: " + std::to_string(answer.status);
  }
  return read_manifest(answer.body, running_, settings_.target);
}

std::optional<std::string> Updater::verify(const UpdateOffer& offer,
                                           std::string_view package) const {
  // The signature is checked first because the trusted comment is available only from a successful
  // result, at index 0; index 1 holds the error text.
  const auto verified =
      minisign_verify(key_, offer.signature,
                      {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()});
  if (verified.index() == 1) return "The update's signature is not valid: " + std::get<1>(verified);
  if (auto err = check_trusted_comment(std::get<0>(verified), offer.version, settings_.target)) {
    return "The update's signature is not valid: " + *err;
  }
  return std::nullopt;
}

// Both alternatives have the same type, so only the index tells them apart: 0 is the package, 1 is
// the error. Results must therefore be built with in_place_index and read by index.
std::variant<std::string, std::string> Updater::download(UpdateHttp& http,
                                                         const UpdateOffer& offer) const {
  using Answer = std::variant<std::string, std::string>;
  auto got = http.get(offer.url, "application/octet-stream", settings_.max_package_bytes);
  if (auto* err = std::get_if<std::string>(&got)) {
    return Answer(std::in_place_index<1>, "Download failed: " + *err);
  }
  auto& answer = std::get<HttpAnswer>(got);
  if (answer.status < 200 || answer.status > 299) {
    return Answer(std::in_place_index<1>,
                  "Download request failed with status: " + std::to_string(answer.status));
  }
  if (answer.body.empty()) return Answer(std::in_place_index<1>, "Download failed: empty package");
  if (auto err = verify(offer, answer.body)) return Answer(std::in_place_index<1>, *err);
  return Answer(std::in_place_index<0>, std::move(answer.body));
}

// Writes the package to a temporary file beside the program and renames it over the old one. Until
// the rename succeeds the installed program is untouched, and failures after the temporary file
// exists remove it.
std::optional<std::string> replace_executable(const std::string& exe, std::string_view package) {
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "the program's path is not absolute: " + exe;
  // For "/quvo" the part before the slash is empty, so the root folder is named explicitly.
  const std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
  if (::access(dir.c_str(), W_OK) != 0) {
    return "Cannot install the update: the program's folder " + dir + " cannot be written (" +
           errno_text(errno) + "). Install the new version by hand.";
  }
  // It lies in the program's own folder because rename cannot cross file systems. mkostemp
  // overwrites the X characters in place, so `tmp` then holds the real name.
  std::string tmp = dir + "/.quvo-update-XXXXXX";
  // Mode 0600: nobody else can swap it meanwhile. Close-on-exec: a process started meanwhile
  // must not inherit it, or starting the new program fails with "text file busy".
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "Cannot install the update: " + errno_text(errno);
  auto fail = [&](const char* what) {
    // Saved first because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::string("Cannot install the update: ") + what + ": " + errno_text(err);
  };
  const char* p = package.data();
  size_t left = package.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was accepted, and it
    // retries when a signal interrupts the call.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing failed");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the program's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail("syncing failed");
  if (::fchmod(fd, 0755) != 0) return fail("making it executable failed");
  // close can still report a write error. `fail` is not used here because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return "Cannot install the update: writing failed: " + errno_text(err);
  }
  // The rename replaces the name in one step, so the path leads to either the old program or the
  // complete new one. A running process keeps the old file open.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return "Cannot install the update: replacing the program failed: " + errno_text(err);
  }
  // Syncing the folder makes the rename itself last through a crash. Errors are ignored because
  // the new program is already in place.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace quvo
