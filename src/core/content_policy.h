#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo {

// ContentPolicy maps a directive name to its space-separated source list.
using ContentPolicy = std::map<std::string, std::string>;

// policy_text writes the policy of one HTML page: the page's hashes and the script hashes are
// appended to script-src unless that directive is in `unmodified`. Directives are joined by "; ".
std::string policy_text(const ContentPolicy& policy, const std::vector<std::string>& unmodified,
                        const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& page_hashes);

// meta_policy answers `policy` without the directives that a policy in a meta element cannot
// carry (frame-ancestors, report-uri, sandbox): the engine ignores them there and logs an error
// on every page load.
std::string meta_policy(std::string_view policy);

// insert_policy_meta answers `html` with a Content-Security-Policy meta element as the first child
// of its head (a head is opened right after the doctype when the page has none).
std::string insert_policy_meta(std::string_view html, std::string_view policy);

// find_inline_script answers a description of the first inline script of an HTML page (a script
// element with content, an on* event-handler attribute, or a javascript: URL), or nothing.
std::optional<std::string> find_inline_script(std::string_view html);

}  // namespace quvo
