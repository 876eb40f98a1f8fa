/*
 * Turns a vector file into blocks of raw name and value strings and decodes a value when a test
 * asks for it. Reading checks the line structure alone, so a value that is bad hex does not fail
 * the file but comes back as nullopt from the accessor. The accessors share one lookup by name.
 * Problems with the file itself are reported in the error text, which callers should check before
 * they use the blocks.
 */
#include "test/vector_file.h"

#include <charconv>
#include <fstream>

namespace quvo::crypto::test {
namespace {

// Stripping '\r' lets files with CRLF line ends parse the same way.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> parse_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool VectorBlock::has(const std::string& name) const { return text(name).has_value(); }

// The first entry wins when a name occurs twice in a block.
std::optional<std::string> VectorBlock::text(const std::string& name) const {
  for (const auto& [k, v] : entries) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> VectorBlock::bytes(const std::string& name) const {
  const auto v = text(name);
  if (!v) return std::nullopt;
  // The size check keeps a lone quote from counting as both the opening and the closing one; it
  // goes on to parse_hex and fails there.
  if (v->size() >= 2 && v->front() == '"' && v->back() == '"') {
    return std::vector<uint8_t>(v->begin() + 1, v->end() - 1);
  }
  return parse_hex(*v);
}

std::optional<uint64_t> VectorBlock::number(const std::string& name) const {
  const auto v = text(name);
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be consumed: "12a" stops at the 'a' and is refused, as is a number too
  // large for 64 bits.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

std::string VectorBlock::where() const {
  return file + ":" + std::to_string(line) + " (" + source + ")";
}

std::string vector_path(const std::string& name) {
  return std::string(QUVO_CRYPTO_VECTOR_DIR) + "/" + name;
}

VectorFile read_vector_file(const std::string& path) {
  VectorFile result;
  const std::string full = (!path.empty() && path[0] == '/') ? path : vector_path(path);
  std::ifstream in(full);
  if (!in) {
    result.error = "cannot open " + full;
    return result;
  }
  const std::string short_name = full.substr(full.find_last_of('/') + 1);
  std::vector<std::string> comments;
  VectorBlock current;
  bool in_block = false;
  auto close_block = [&] {
    if (in_block) result.blocks.push_back(std::move(current));
    // current was moved from, so it is reset before the next block fills it.
    current = VectorBlock{};
    in_block = false;
  };
  std::string raw;
  size_t line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    const std::string line = trim(raw);
    // A blank line also drops pending comments, which keeps a file header from becoming the first
    // block's source.
    if (line.empty()) {
      close_block();
      comments.clear();
      continue;
    }
    if (line[0] == '#') {
      if (in_block) close_block();
      comments.push_back(trim(line.substr(1)));
      continue;
    }
    // Splits at the first '=', so a value may itself contain that character.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      // Blocks closed before the bad line stay in the result beside the error; the open one is
      // dropped.
      result.error = short_name + ":" + std::to_string(line_no) + ": expected name = value";
      return result;
    }
    if (!in_block) {
      in_block = true;
      current.file = short_name;
      current.line = line_no;
      for (const auto& c : comments) {
        if (!current.source.empty()) current.source += " / ";
        current.source += c;
      }
      comments.clear();
    }
    current.entries.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  close_block();
  // Treating an empty file as an error keeps a test that loops over the blocks from passing
  // without a check.
  if (result.blocks.empty()) result.error = short_name + ": no vectors";
  return result;
}

}  // namespace quvo::crypto::test
