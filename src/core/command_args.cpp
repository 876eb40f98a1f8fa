/*
 * Reads single values out of a command's JSON arguments and words the error when one is missing or
 * has the wrong type. Each typed reader first asks member for the value, which sets the
 * missing-key text itself, and then checks the JSON type. An error text is written only on
 * failure, so callers should go by the returned optional and not by whether the text is empty.
 */
#include "core/command_args.h"

#include <limits>

namespace quvo {
namespace {

// Arguments that are not an object, an absent key and an explicit null are all reported as
// missing. The pointer leads into args and is valid only as long as args is.
const nlohmann::json* member(const nlohmann::json& args, std::string_view command,
                             std::string_view key, std::string& error) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && !it->is_null()) return &*it;
  }
  error = "invalid args for command " + std::string(command) + ": missing required key " +
          std::string(key);
  return nullptr;
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view want) {
  return "invalid args for command " + std::string(command) + ": " + std::string(key) +
         " must be " + std::string(want);
}

}  // namespace

std::optional<std::uint32_t> arg_u32(const nlohmann::json& args, std::string_view command,
                                     std::string_view key, std::string& error) {
  const auto* v = member(args, command, key, error);
  if (!v) return std::nullopt;
  // Floats are refused even when integral: the page sends integers as integers.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  // The JSON library stores signed and unsigned integers as different kinds, so a non-negative
  // signed value needs its own test. -1 fails the lower bound. 4294967296 is one above the limit
  // and fails both branches, ending in the error below.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  error = wrong_type(command, key, "an unsigned 32-bit integer");
  return std::nullopt;
}

std::optional<bool> arg_bool(const nlohmann::json& args, std::string_view command,
                             std::string_view key, std::string& error) {
  const auto* v = member(args, command, key, error);
  if (!v) return std::nullopt;
  // Nothing is converted: 1 or "true" counts as the wrong type.
  if (v->is_boolean()) return v->get<bool>();
  error = wrong_type(command, key, "a boolean");
  return std::nullopt;
}

std::optional<std::string> arg_text(const nlohmann::json& args, std::string_view command,
                                    std::string_view key, std::string& error) {
  const auto* v = member(args, command, key, error);
  if (!v) return std::nullopt;
  // An empty text is a valid value here; any limit on its content is left to the caller.
  if (v->is_string()) return v->get<std::string>();
  error = wrong_type(command, key, "a text");
  return std::nullopt;
}

}  // namespace quvo
