#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo {

// Launch is what a second copy of the program hands to the running one.
struct Launch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// Messages longer than this are refused by the running copy.
inline constexpr size_t kMaxLaunchMessageBytes = 256 * 1024;

// encode_launch answers one line of JSON: {"args": [...], "cwd": "..."}.
std::string encode_launch(const Launch& launch);

// decode_launch reads one line made by encode_launch; anything else
// (wrong types, extra nesting, over-long) answers nothing.
std::optional<Launch> decode_launch(std::string_view line);

}  // namespace quvo
