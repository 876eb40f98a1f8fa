/*
 * Registers the three data-key commands as tasks that share one runner, which builds the store and
 * file access, calls the matching DbKeyCommands method and converts its KeyAnswer to a
 * CommandResult.
 */
#include "core/db_key_commands.h"

#include "core/command_args.h"

namespace quvo {
namespace {

CommandResult result_of(const KeyAnswer& answer) {
  if (const auto* err = std::get_if<KeyError>(&answer)) return CommandResult::failure(err->text);
  const auto& key = std::get<std::optional<std::string>>(answer);
  return key ? CommandResult::success(*key) : CommandResult::success();
}

}  // namespace

void add_db_key_commands(CommandTable& table, std::function<DbKeyAccess()> access) {
  auto run = [access](const std::function<KeyAnswer(DbKeyCommands&)>& body) {
    // Made anew for each run. DbKeyCommands keeps references to the store and files, so `a` has to
    // live until body has returned.
    DbKeyAccess a = access();
    DbKeyCommands commands(*a.store, *a.files, a.legacy_path);
    return result_of(body(commands));
  };
  table.add_task("keychain_get", [run](const nlohmann::json&) {
    return run([](DbKeyCommands& c) { return c.get(); });
  });
  table.add_task("keychain_set", [run](const nlohmann::json& args) {
    std::string error;
    auto key = arg_text(args, "keychain_set", "key", error);
    if (!key) return CommandResult::failure(error);
    // Capturing key by reference holds because run calls the body before it returns.
    return run([&key](DbKeyCommands& c) { return c.set(*key); });
  });
  table.add_task("keychain_delete", [run](const nlohmann::json&) {
    return run([](DbKeyCommands& c) { return c.remove(); });
  });
}

}  // namespace quvo
