/*
 * Splits an absolute URL into the few parts ExternalUrl holds, in one pass from left to right:
 * clean the text, read the scheme, then cut out the authority and its user part. The host is
 * checked but not returned, and href keeps the rest as written apart from the cleaning.
 */
#include "core/provisional_url.h"

#include <cctype>

namespace quvo {

std::optional<ExternalUrl> parse_external_url(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    // Done before the scheme is read, so a tab inside a scheme cannot disguise it: "java\tscript:"
    // is seen as "javascript".
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  ExternalUrl url;
  std::size_t i = 0;
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  while (i < input.size() && (std::isalnum(static_cast<unsigned char>(input[i])) ||
                              input[i] == '+' || input[i] == '-' || input[i] == '.')) {
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(input[i])));
    ++i;
  }
  if (i == input.size() || input[i] != ':') return std::nullopt;
  const std::string rest = input.substr(i + 1);
  url.href = url.scheme + ":" + rest;

  const bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" ||
                       url.scheme == "wss" || url.scheme == "ftp" || url.scheme == "file";
  std::size_t start = 0;
  while (start < rest.size() && (rest[start] == '/' || (special && rest[start] == '\\'))) ++start;
  if (!special && start < 2) return url;  // opaque path such as mailto:, no authority
  std::size_t end = start;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\')) {
    ++end;
  }
  std::string authority = rest.substr(start, end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    url.username = userinfo.substr(0, colon);
    url.has_password = colon != std::string::npos;
  }
  std::string host = authority.substr(0, authority.rfind(':'));
  // An IPv6 address contains colons itself, so its host ends at the bracket and not at the last
  // colon.
  if (authority.find(']') != std::string::npos) host = authority.substr(0, authority.find(']') + 1);
  if (special && url.scheme != "file" && host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|') {
      return std::nullopt;
    }
  }
  return url;
}

}  // namespace quvo
