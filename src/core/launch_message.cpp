/*
 * Turns a Launch into a line of JSON and back, checking each field's type before it is read.
 */
#include "core/launch_message.h"

#include <nlohmann/json.hpp>

namespace quvo {

std::string encode_launch(const Launch& launch) {
  nlohmann::json doc = {{"args", launch.args}, {"cwd", launch.cwd}};
  // JSON escapes newlines inside strings, so the one added here is the only one. Invalid UTF-8
  // becomes U+FFFD; the default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Launch> decode_launch(std::string_view line) {
  if (line.size() > kMaxLaunchMessageBytes) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value.
  const auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto args = doc.find("args");
  const auto cwd = doc.find("cwd");
  if (args == doc.end() || !args->is_array() || cwd == doc.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

}  // namespace quvo
