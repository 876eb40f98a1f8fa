/*
 * Writes Content-Security-Policy text, places it in HTML pages and searches pages for inline
 * script. The HTML functions scan text and build no tree: they search a lower-cased copy of the
 * page and cut their slices from the original. This needs lower to change bytes one for one, so
 * that an offset found in the copy fits the original. tag_end bounds a tag, and attributes then
 * splits what lies between its name and that end.
 */
#include "core/content_policy.h"

#include <algorithm>
#include <cctype>

namespace quvo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: a"& becomes
// a&quot;&amp;.
std::string escape_attribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Answers the end of the tag that starts at `lt` (one past '>'), honouring quoted attributes.
std::size_t tag_end(std::string_view html, std::size_t lt) {
  // Holds the open quote character, or 0 outside quotes. In <a title="x>y"> the first '>' is
  // passed over and the second one ends the tag.
  char quote = 0;
  for (std::size_t i = lt + 1; i < html.size(); ++i) {
    if (quote) {
      if (html[i] == quote) quote = 0;
    } else if (html[i] == '"' || html[i] == '\'') {
      quote = html[i];
    } else if (html[i] == '>') {
      return i + 1;
    }
  }
  // A tag that is never closed runs to the end of the page.
  return html.size();
}

struct Attribute {
  std::string name;
  std::string value;
};

// Splits the attributes of a start tag's text (between the name and '>').
std::vector<Attribute> attributes(std::string_view tag) {
  std::vector<Attribute> out;
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
    std::size_t start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/')
      ++i;
    // A stray '=' or '>' gives an empty name; stepping over it keeps the loop from standing still.
    if (i == start) {
      ++i;
      continue;
    }
    Attribute attr{lower(tag.substr(start, i - start)), {}};
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && is_space(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char q = tag[i++];
        start = i;
        while (i < tag.size() && tag[i] != q) ++i;
        attr.value = std::string(tag.substr(start, i - start));
        // Steps over the closing quote. If the quote never closes, i ends one past the size, which
        // the loop condition still handles.
        ++i;
      } else {
        start = i;
        while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>') ++i;
        attr.value = std::string(tag.substr(start, i - start));
      }
    }
    out.push_back(std::move(attr));
  }
  return out;
}

bool is_javascript_url(std::string_view value) {
  // URL parsers drop tabs and line breaks inside a URL, so the scheme is compared without them:
  // "Java", a tab and "Script:x" compare as "javascript:x".
  std::string compact;
  for (char c : value) {
    if (!is_space(c) && static_cast<unsigned char>(c) > 0x20) compact += c;
  }
  return lower(compact).rfind("javascript:", 0) == 0;
}

}  // namespace

std::string policy_text(const ContentPolicy& policy, const std::vector<std::string>& unmodified,
                        const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& page_hashes) {
  std::string out;
  // The map iterates in name order, so equal policies give equal text. With 'self' for both
  // default-src and script-src and one hash H, the result is "default-src 'self'; script-src
  // 'self' H".
  for (const auto& [directive, sources] : policy) {
    std::string value = sources;
    const bool keep =
        std::find(unmodified.begin(), unmodified.end(), directive) != unmodified.end();
    if (directive == "script-src" && !keep) {
      for (const auto& h : script_hashes) value += " " + h;
      for (const auto& h : page_hashes) value += " " + h;
    }
    if (!out.empty()) out += "; ";
    out += directive + " " + value;
  }
  return out;
}

std::string meta_policy(std::string_view policy) {
  std::string out;
  while (!policy.empty()) {
    // The last directive has no ';' after it, so min turns npos into the text's size; the second
    // min stops the removal from running past the end. "img-src *; sandbox; font-src x" comes out
    // as "img-src *; font-src x".
    const std::size_t end = std::min(policy.find(';'), policy.size());
    std::string_view directive = policy.substr(0, end);
    policy.remove_prefix(std::min(end + 1, policy.size()));
    while (!directive.empty() && is_space(directive.front())) directive.remove_prefix(1);
    while (!directive.empty() && is_space(directive.back())) directive.remove_suffix(1);
    const std::string name = lower(directive.substr(0, directive.find(' ')));
    if (directive.empty() || name == "frame-ancestors" || name == "report-uri" || name == "sandbox")
      continue;
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::string insert_policy_meta(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(policy) + "\">";
  const std::string low = lower(html);
  for (std::size_t at = low.find("<head"); at != std::string::npos;
       at = low.find("<head", at + 1)) {
    // "<head" is five characters long, so this is the character that ends or continues the tag
    // name. A page that stops right there counts as having a complete tag.
    const char next = at + 5 < low.size() ? low[at + 5] : '>';
    if (next != '>' && next != '/' && !is_space(next)) continue;  // <header> and the like
    const std::size_t end = tag_end(html, at);
    return std::string(html.substr(0, end)) + meta + std::string(html.substr(end));
  }
  // Text placed before a doctype would put browsers into quirks mode, so the new head goes after
  // it, or at offset 0 when the page does not start with one.
  std::size_t insert_at = 0;
  if (low.rfind("<!doctype", 0) == 0) insert_at = tag_end(html, 0);
  return std::string(html.substr(0, insert_at)) + "<head>" + meta + "</head>" +
         std::string(html.substr(insert_at));
}

std::optional<std::string> find_inline_script(std::string_view html) {
  const std::string low = lower(html);
  std::size_t i = 0;
  while ((i = low.find('<', i)) != std::string::npos) {
    if (low.compare(i, 4, "<!--") == 0) {
      // Markup inside a comment is not reported. A comment that never closes takes in the rest of
      // the page, so the search ends there.
      const std::size_t close = low.find("-->", i + 4);
      if (close == std::string::npos) break;
      i = close + 3;
      continue;
    }
    std::size_t name_end = i + 1;
    while (name_end < low.size() && std::isalnum(static_cast<unsigned char>(low[name_end])))
      ++name_end;
    const std::string name = low.substr(i + 1, name_end - i - 1);
    const std::size_t end = tag_end(html, i);
    // Closing tags and the doctype have no letter or digit right after '<' and are stepped over
    // whole.
    if (name.empty()) {
      i = end;
      continue;
    }
    bool has_src = false;
    for (const auto& attr : attributes(html.substr(name_end, end - name_end))) {
      // Any name that starts with "on" and is longer than that counts, whether or not it is a
      // known event.
      if (attr.name.size() > 2 && attr.name.rfind("on", 0) == 0) {
        return "event-handler attribute " + attr.name + " on <" + name + ">";
      }
      if ((attr.name == "href" || attr.name == "src" || attr.name == "action" ||
           attr.name == "formaction") &&
          is_javascript_url(attr.value)) {
        return "javascript: URL on <" + name + ">";
      }
      if (attr.name == "src") has_src = true;
    }
    if (name == "script") {
      // Script content is raw text, so it is taken whole up to "</script" and a '<' in it is not
      // read as a tag. Blank content passes, which lets an element with only a src through.
      const std::size_t close = low.find("</script", end);
      const std::string_view body =
          html.substr(end, (close == std::string::npos ? html.size() : close) - end);
      const bool blank = std::all_of(body.begin(), body.end(), is_space);
      if (!blank)
        return std::string(has_src ? "script element with both src and content"
                                   : "inline script element");
      i = close == std::string::npos ? html.size() : close;
      continue;
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace quvo
