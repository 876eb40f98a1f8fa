/*
 * Builds the text of a desktop entry for a URL scheme and edits the text of a mimeapps.list. The
 * work is done on strings alone, so reading and writing files is left to the caller.
 * scheme_handler_entry needs desktop_exec_arg to quote the program path and gives up when that
 * does; with_default_handler stands apart and goes through its text line by line.
 */
#include "core/desktop_entry.h"

#include <vector>

namespace quvo {
namespace {

bool has_control(std::string_view s) {
  for (char c : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't count as negative and thus below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" and "a\nb" both give a and b.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::optional<std::string> desktop_exec_arg(std::string_view arg) {
  if (has_control(arg)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    // A single percent would start a field code such as %u.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The key's value is a string, whose own escape is the backslash.
  std::string value;
  // A `$` is `\$` after quoting and `\\$` here; a backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

std::optional<std::string> scheme_handler_entry(std::string_view app_name, std::string_view exe,
                                                std::string_view scheme) {
  const auto exec = desktop_exec_arg(exe);
  if (!exec || has_control(app_name) || has_control(scheme)) return std::nullopt;
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + std::string(app_name) + "\n";
  text += "Exec=" + *exec + " %u\n";
  text += "Terminal=false\nNoDisplay=true\n";
  text += "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
  return text;
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id) {
  const std::string group = "[Default Applications]";
  const std::string entry = std::string(mime_type) + "=" + std::string(desktop_id);
  std::string out;
  bool in_group = false;
  bool done = false;
  for (auto line : lines_of(mimeapps)) {
    const bool header = !line.empty() && line.front() == '[';
    // The group ends without the type, so the entry goes in just before the next header.
    if (header && in_group && !done) {
      out += entry + "\n";
      done = true;
    }
    if (header) in_group = line == group;
    if (in_group && !header) {
      const size_t eq = line.find('=');
      if (eq != std::string_view::npos && line.substr(0, eq) == mime_type) {
        // The first match is replaced where it stands; later ones are dropped.
        if (!done) out += entry + "\n";
        done = true;
        continue;
      }
    }
    out += std::string(line) + "\n";
  }
  if (!done) {
    // A text that ends inside the group needs no second header.
    if (!in_group) out += group + "\n";
    out += entry + "\n";
  }
  return out;
}

}  // namespace quvo
