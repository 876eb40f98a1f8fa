/*
 * Parses an absolute URL in the manner of the WHATWG URL Standard and writes it back in normal
 * form. parse_url cleans the text with preprocess, and UrlParser::run then walks it with a state
 * machine that fills a Url or gives up with nullopt. There is no base URL, so a relative reference
 * fails. Percent-encoding, dot segments and default ports are settled during parsing, which lets
 * the Url getters simply join the stored parts.
 */
#include "core/url.h"

#include <cstddef>
#include <string>

#include "core/url_host.h"
#include "core/utf8.h"

namespace quvo {
namespace {

// The sets build on one another: query feeds special_query and path, and path feeds userinfo.
// fragment stands apart, with the backtick but without '#'.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes are encoded in each set. '%' is in none of them, so an
  // escape already present stays as it is: "%20" does not become "%2520".
  if (b <= 0x1F || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
      return in_encode_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_encode_set(b, EncodeSet::query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      return in_encode_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto b = static_cast<unsigned char>(ch);
  if (!in_encode_set(b, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// These helpers take int so that kEof can be passed straight in; as -1 it is neither a letter nor
// a digit.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Trims controls and spaces at both ends, then drops tabs and line breaks anywhere, so a scheme
// split over two lines still reads as one word. Positions in the parser refer to this cleaned
// text, not to the caller's.
std::string preprocess(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  size_t begin = 0;
  size_t end = text.size();
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (begin < end && c0_or_space(text[begin])) ++begin;
  while (end > begin && c0_or_space(text[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// The basic URL parser's state machine over the bytes of valid UTF-8.
// Every structural code point is ASCII, so stepping by bytes is the same
// as stepping by code points; non-ASCII bytes only ever get appended or
// percent-encoded.
class UrlParser {
 public:
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  std::optional<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Lies outside the byte range 0 to 255, so a zero byte inside the text is not taken for the end.
  static constexpr int kEof = -1;
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(in_[static_cast<size_t>(i)]) : kEof;
  }
  // Looks at what follows p, not at p itself. The size test comes first because substr throws when
  // its start lies past the end.
  bool remaining_starts_with(std::ptrdiff_t p, std::string_view s) const {
    return p + 1 <= size() &&
           std::string_view(in_).substr(static_cast<size_t>(p + 1)).starts_with(s);
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path();

  std::string in_;
  Url url_;
};

void UrlParser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  if (!path.empty()) path.pop_back();
}

std::optional<Url> UrlParser::run() {
  State state = State::scheme_start;
  // One buffer serves the states in turn. A state clears it when its piece is done, but
  // scheme_start hands its letter on to scheme, and file_host hands a drive letter on to path.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // p runs up to size() so that the states also see kEof. After --p the next state reads the same
  // character again, and at the end of the text this also keeps the loop going for one more state.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c)) return std::nullopt;  // no base URL to resolve against
        buffer.push_back(to_lower(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(p, "/")) {
            state = State::path_or_authority;
            ++p;
          } else {
            // As in "mailto:x", the rest is one string that is not split at slashes. pathname and
            // the opaque_path state both rely on path_[0] being there.
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;  // the no-scheme state fails without a base
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(p, "/")) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // The earlier '@' turned out to be part of the credentials, so it is put back encoded:
          // "a@b@h" gives the user name "a%40b" and the host h.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first ':' ends the user name; later ones belong to the password and are encoded,
            // so "u:p:q@h" has the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::nullopt;
          if (buffer.empty()) {
            url_.host_ = std::string();
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return std::nullopt;
            url_.host_ = std::move(*host);
          }
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested at each digit, so a long run of digits fails before port can overflow.
              // Leading zeros do no harm: "00080" is 80.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first
            // path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          // The optional is filled before the state changes, because the query state dereferences
          // it; the same goes for fragment_.
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment in last place leaves an empty segment behind, which keeps the trailing
            // slash: "/a/b/.." and "/a/." both become "/a/".
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive; there "C|" is stored as "C:",
            // the form shorten_path looks for.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(url_.path_[0], static_cast<char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          const EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
          for (char b : buffer) append_encoded(*url_.query_, b, set);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // Done once a state has consumed the end without stepping back.
    if (p >= size()) return std::move(url_);
  }
}

std::optional<Url> parse_url(std::string_view input) { return UrlParser(preprocess(input)).run(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
  if (opaque_path_) return path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// A bare "?" gives an empty string here, although href still writes the "?", because query_ is set
// but empty. hash treats a bare "#" the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace quvo
