#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo {

// An absolute URL as the WHATWG URL Standard's basic parser builds it
// (no base URL). Accessors answer what the web platform's URL object
// answers for the same input.
class Url {
 public:
  // href is the URL serializer's output.
  std::string href() const;

  const std::string& scheme() const { return scheme_; }
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_host() const { return host_.has_value(); }
  // hostname is the serialized host ("" when there is none).
  std::string hostname() const { return host_.value_or(""); }
  // host is hostname plus ":" and the port when there is one.
  std::string host() const;
  std::optional<uint16_t> port() const { return port_; }
  std::string pathname() const;
  // search and hash are "" for an absent or empty query or fragment.
  std::string search() const;
  std::string hash() const;
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one item, the whole path, when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// parse_url runs the basic URL parser on `input` (UTF-8; ill-formed
// sequences count as U+FFFD). Returns nothing where the standard fails.
std::optional<Url> parse_url(std::string_view input);

}  // namespace quvo
