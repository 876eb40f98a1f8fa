// Reader for the test-vector files in crypto/test/vectors (test-only).
//
// A file is a sequence of blocks separated by blank lines. Lines that start with '#' are
// comments; the comment lines right before a block name its source (an RFC section, or the peer
// library that made it) and become the block's `source`. Every other line is `name = value`.
// A value is hex (an even number of hex digits, possibly none), a double-quoted ASCII text (no
// escapes), or, read through number(), a decimal number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quvo::crypto::test {

struct VectorBlock {
  std::string source;  // the comment lines before the block, joined by " / "
  size_t line = 0;     // line number of the block's first entry
  std::vector<std::pair<std::string, std::string>> entries;

  bool has(const std::string& name) const;
  // text returns the raw value of `name`, or nullopt when the block has no such entry.
  std::optional<std::string> text(const std::string& name) const;
  // bytes decodes a hex or quoted value; nullopt when missing or malformed.
  std::optional<std::vector<uint8_t>> bytes(const std::string& name) const;
  // number decodes a decimal value; nullopt when missing or malformed.
  std::optional<uint64_t> number(const std::string& name) const;
  // where names the block for failure messages: "file:line (source)".
  std::string where() const;

  std::string file;
};

struct VectorFile {
  std::vector<VectorBlock> blocks;
  std::string error;  // empty when the file was read and parsed
};

// read_vector_file reads `path`; a relative path is taken from the vectors directory.
VectorFile read_vector_file(const std::string& path);

// vector_path returns the full path of a file in the vectors directory.
std::string vector_path(const std::string& name);

// parse_hex decodes an even-length hex text; nullopt when malformed.
std::optional<std::vector<uint8_t>> parse_hex(const std::string& hex);

}  // namespace quvo::crypto::test
