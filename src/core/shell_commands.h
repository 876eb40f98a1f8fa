#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/command_table.h"
#include "core/updater.h"

namespace quvo {

class PendingLinks;

// TrayMenuItems holds the two tray menu items so that set_tray_labels can change their texts.
struct TrayMenuItems {
  MenuItem* open = nullptr;
  MenuItem* quit = nullptr;
};

// The immediate commands of the page, each over the running application.
CommandResult desktop_info(AppHandle& app, const nlohmann::json& args);
CommandResult set_unread(AppHandle& app, const nlohmann::json& args);
CommandResult set_tray_labels(AppHandle& app, const nlohmann::json& args);
CommandResult notify(AppHandle& app, const nlohmann::json& args);
CommandResult notify_permission(AppHandle& app, const nlohmann::json& args);
CommandResult open_external(AppHandle& app, const nlohmann::json& args);
CommandResult take_links(AppHandle& app, const nlohmann::json& args);

// shell_commands answers the table of the thirteen commands. The waiting ones that have no
// backend yet answer a fixed "not available" text from a task.
CommandTable shell_commands();

// add_autostart_command puts autostart_set into `table` as a task over the facility that
// `facility` answers when the task runs (null: not registered).
void add_autostart_command(CommandTable& table, std::function<Autostart*()> facility);

// UpdateHooks are what the update commands work with, each made or called on the task's thread.
struct UpdateHooks {
  std::function<std::variant<Updater, std::string>()> updater;
  std::function<std::unique_ptr<UpdateHttp>()> http;
  // install puts the verified package in place and has the program restart into it; answers
  // an error text, or nothing once the program is ending.
  std::function<std::optional<std::string>(const std::string& package)> install;
};

// add_update_commands puts update_check and update_install into `table` as tasks.
void add_update_commands(CommandTable& table, UpdateHooks hooks);

}  // namespace quvo
