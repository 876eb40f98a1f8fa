/*
 * Decides whether a link may be opened outside and in which form. external_link checks size,
 * parses, then checks scheme and credentials. Web links come back as the whole serialised URL,
 * while mail links go through mail_link, which rebuilds the query from the permitted fields.
 */
#include "core/external_link.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/url.h"

namespace quvo {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded and in lower case, for comparing header names.
std::string header_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a cut-off or malformed escape such as "%4" is copied
    // as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // "%61" gives 6 * 16 + 1 = 97, the letter a.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // The unsigned parameter matters: std::tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A mail link keeps only the header fields that fill in a message: other fields (attach,
// attachment and the like, which some mail programs honour) could make it send a local file.
std::string mail_link(const Url& url) {
  static constexpr std::array<std::string_view, 4> kKept = {"subject", "body", "cc", "bcc"};
  const std::string href = url.href();
  const std::string search = url.search();
  const std::string hash = url.hash();
  // The serialised URL ends with query and fragment, so cutting their lengths leaves what comes
  // before.
  const std::string base = href.substr(0, href.size() - search.size() - hash.size());
  std::string kept;
  std::string_view rest = std::string_view(search).substr(search.empty() ? 0 : 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    const std::string name = header_name(field.substr(0, field.find('=')));
    // The decoded name only decides; the field is copied with its escapes, so "%73ubject=y" stays
    // like that.
    if (std::find(kKept.begin(), kKept.end(), name) != kKept.end()) {
      kept += kept.empty() ? "?" : "&";
      kept += field;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return base + kept + hash;
}

}  // namespace

std::optional<std::string> external_link(std::string_view text) {
  if (text.size() > kMaxExternalLinkBytes) return std::nullopt;
  const auto url = parse_url(text);
  if (!url) return std::nullopt;
  const auto& scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
  // Stands before the mailto branch so that mail links with credentials are refused too.
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  if (scheme == "mailto") return mail_link(*url);
  return url->href();
}

}  // namespace quvo
