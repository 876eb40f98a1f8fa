#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/minisign.h"

namespace quvo {

// Version is a semantic version; build metadata is dropped, as it takes no part in ordering.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

// parse_version reads "major.minor.patch[-pre][+build]" without leading zeros, or nothing.
std::optional<Version> parse_version(std::string_view text);

// compare_versions answers <0, 0 or >0 by semantic-version precedence: numbers as numbers, a
// pre-release before its release.
int compare_versions(const Version& a, const Version& b);

// The platform key the manifest names this build's package under.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

// UpdateOffer is a manifest that offers a newer version than the running one.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the signature file's text
};

// update_url_allowed answers whether the updater may fetch `url`: https, or plain http to a
// loopback host only.
bool update_url_allowed(std::string_view url);

// read_manifest reads a manifest's JSON and answers an offer when its version is newer than
// `running`, nothing when it is not, or an error text.
std::variant<std::optional<UpdateOffer>, std::string> read_manifest(std::string_view body,
                                                                    const Version& running,
                                                                    std::string_view target);

// check_trusted_comment answers an error text unless the signed comment names the offered
// version and the target ("version:<v> platform:<target>" among its words).
std::optional<std::string> check_trusted_comment(std::string_view comment, std::string_view version,
                                                 std::string_view target);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// UpdateHttp makes the updater's GET requests. `get` answers the status and whole body, or an
// error text (no connection, a refused redirect, a body over `max_bytes`, a cut-off body).
class UpdateHttp {
 public:
  virtual ~UpdateHttp() = default;
  virtual std::variant<HttpAnswer, std::string> get(const std::string& url,
                                                    const std::string& accept,
                                                    std::size_t max_bytes) = 0;
};

struct UpdateSettings {
  std::string endpoint;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string running_version;
  std::string target{kUpdateTarget};
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_package_bytes = 512u << 20;
};

// Updater checks the endpoint for an offer and fetches and verifies the offered package.
class Updater {
 public:
  static std::variant<Updater, std::string> make(UpdateSettings settings);

  std::variant<std::optional<UpdateOffer>, std::string> check(UpdateHttp& http) const;
  // download answers the package once its signature and trusted comment hold, or an error text.
  std::variant<std::string, std::string> download(UpdateHttp& http, const UpdateOffer& offer) const;
  // verify checks `package` against the offer's signature.
  std::optional<std::string> verify(const UpdateOffer& offer, std::string_view package) const;

 private:
  Updater(UpdateSettings settings, MinisignKey key, Version running)
      : settings_(std::move(settings)), key_(key), running_(std::move(running)) {}

  UpdateSettings settings_;
  MinisignKey key_;
  Version running_;
};

// replace_executable puts `package` in place of the program at `exe`: a private temporary file
// in its folder, synced, made executable and renamed over it. Answers an error text, with the
// program untouched.
std::optional<std::string> replace_executable(const std::string& exe, std::string_view package);

}  // namespace quvo
