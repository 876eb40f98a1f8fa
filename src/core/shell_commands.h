#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/command_table.h"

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

}  // namespace quvo
