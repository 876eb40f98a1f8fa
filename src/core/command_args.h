#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quvo {

// Typed reads of a command's arguments object. Each answers the value, or nothing with `error`
// set to the framework's text for a missing argument or one of the wrong JSON type.
std::optional<std::uint32_t> arg_u32(const nlohmann::json& args, std::string_view command,
                                     std::string_view key, std::string& error);
std::optional<bool> arg_bool(const nlohmann::json& args, std::string_view command,
                             std::string_view key, std::string& error);
std::optional<std::string> arg_text(const nlohmann::json& args, std::string_view command,
                                    std::string_view key, std::string& error);

}  // namespace quvo
