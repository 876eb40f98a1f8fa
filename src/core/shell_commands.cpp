/*
 * Holds the handlers behind the page's named commands and the functions that enter them in a
 * CommandTable. A handler reads its arguments through the arg_ helpers, which supply an error text
 * for a value they refuse, then calls into the application and turns the outcome into a
 * CommandResult. The handlers keep no state: the link queue and the tray items come from
 * app.state() and have to be managed there beforehand. Autostart and update tasks are added
 * separately, with their facilities passed in as functions.
 */
#include "core/shell_commands.h"

#include "core/app_context.h"
#include "core/command_args.h"
#include "core/external_link.h"
#include "core/pending_links.h"
#include "core/tray_text.h"
#include "core/unicode_text.h"

namespace quvo {
namespace {

using nlohmann::json;

// Limits for notify, given to keep_code_points and so counted in code points, not bytes.
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxBodyChars = 500;

}  // namespace

CommandResult desktop_info(AppHandle& app, const json&) {
  bool autostart = false;
  const auto state = app.autostart().is_enabled();
  // An error from the facility is not reported; autostart then reads as false, so the page still
  // gets version and system.
  if (const auto* enabled = std::get_if<bool>(&state)) autostart = *enabled;
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = app.context().package.version.text();
  info["os"] = "linux";
  info["autostart"] = autostart;
  return CommandResult::success(std::move(info));
}

CommandResult set_unread(AppHandle& app, const json& args) {
  std::string error;
  auto count = arg_u32(args, "set_unread", "count", error);
  if (!count) return CommandResult::failure(error);
  // A missing tray icon or a failed tooltip is no error for the page; only a bad count is.
  if (auto* tray = app.tray("main-tray")) (void)tray->set_tooltip(tooltip_text(*count));
  return CommandResult::success();
}

CommandResult set_tray_labels(AppHandle& app, const json& args) {
  std::string error;
  auto open = arg_text(args, "set_tray_labels", "open", error);
  if (!open) return CommandResult::failure(error);
  // Both texts are read before either item changes, so a bad argument leaves the menu as it was.
  auto quit = arg_text(args, "set_tray_labels", "quit", error);
  if (!quit) return CommandResult::failure(error);
  auto* items = app.state().get<TrayMenuItems>();
  // Without managed items there is nothing to label, and the command still succeeds. setup_app
  // manages them once the tray exists.
  if (!items) return CommandResult::success();
  if (auto err = items->open->set_text(sanitize_tray_label(*open, "Open Quvo"))) {
    return CommandResult::failure(*err);
  }
  // If this second change fails, the first label has already been replaced and stays so.
  if (auto err = items->quit->set_text(sanitize_tray_label(*quit, "Quit Quvo"))) {
    return CommandResult::failure(*err);
  }
  return CommandResult::success();
}

CommandResult notify(AppHandle& app, const json& args) {
  std::string error;
  auto title = arg_text(args, "notify", "title", error);
  if (!title) return CommandResult::failure(error);
  auto body = arg_text(args, "notify", "body", error);
  if (!body) return CommandResult::failure(error);
  if (auto err = app.notifier().show(keep_code_points(*title, kMaxTitleChars),
                                     keep_code_points(*body, kMaxBodyChars))) {
    return CommandResult::failure(*err);
  }
  return CommandResult::success();
}

CommandResult notify_permission(AppHandle&, const json& args) {
  std::string error;
  // The flag has to be there as a bool, but its value plays no part: true and false both answer
  // "granted".
  if (!arg_bool(args, "notify_permission", "request", error)) return CommandResult::failure(error);
  return CommandResult::success("granted");
}

CommandResult open_external(AppHandle& app, const json& args) {
  std::string error;
  auto url = arg_text(args, "open_external", "url", error);
  if (!url) return CommandResult::failure(error);
  // The checked form is what is opened, so the system handler never sees a different text.
  auto checked = external_link(*url);
  if (!checked) return CommandResult::failure("refused");
  if (auto err = app.opener().open(*checked)) return CommandResult::failure(*err);
  return CommandResult::success();
}

CommandResult take_links(AppHandle& app, const json&) {
  auto* links = app.state().get<PendingLinks>();
  if (!links) return CommandResult::failure("state not managed: PendingLinks");
  // Answering the links also empties the queue, so the page must keep what it gets; a second call
  // returns just what arrived in between.
  return CommandResult::success(links->take());
}

CommandTable shell_commands() {
  CommandTable table;
  table.add_immediate("desktop_info", desktop_info);
  table.add_immediate("set_unread", set_unread);
  table.add_immediate("set_tray_labels", set_tray_labels);
  table.add_immediate("notify", notify);
  table.add_immediate("notify_permission", notify_permission);
  table.add_immediate("open_external", open_external);
  table.add_immediate("take_links", take_links);
  // These six answer a failure that starts with their own name, such as "keychain_get is not
  // available in this build".
  for (const char* name : {"keychain_get", "keychain_set", "keychain_delete", "autostart_set",
                           "update_check", "update_install"}) {
    table.add_task(name, [name = std::string(name)](const json&) {
      return CommandResult::failure(name + " is not available in this build");
    });
  }
  return table;
}

// The facility is looked up when the command runs, not when it is added, so it may be registered
// later. Until then the command answers a failure.
void add_autostart_command(CommandTable& table, std::function<Autostart*()> facility) {
  table.add_task("autostart_set", [facility](const json& args) {
    std::string error;
    const auto enabled = arg_bool(args, "autostart_set", "enabled", error);
    if (!enabled) return CommandResult::failure(error);
    Autostart* autostart = facility();
    if (!autostart) return CommandResult::failure("autostart: the facility is not registered");
    // A returned text is the error, and no text means success.
    if (auto err = autostart->set_enabled(*enabled)) return CommandResult::failure(*err);
    return CommandResult::success();
  });
}

void add_update_commands(CommandTable& table, UpdateHooks hooks) {
  // Both tasks share one set of hooks, which lives as long as either closure does.
  auto shared = std::make_shared<UpdateHooks>(std::move(hooks));
  table.add_task("update_check", [shared](const json&) {
    // The updater is made anew for each run, so a failure to make it is reported by the command
    // and not while the table is built.
    auto updater = shared->updater();
    if (auto* err = std::get_if<std::string>(&updater)) return CommandResult::failure(*err);
    auto http = shared->http();
    auto checked = std::get<Updater>(updater).check(*http);
    if (auto* err = std::get_if<std::string>(&checked)) return CommandResult::failure(*err);
    const auto& offer = std::get<std::optional<UpdateOffer>>(checked);
    // No offer is a normal outcome here and answers success without a value. update_install treats
    // the same case as the failure "no_update".
    if (!offer) return CommandResult::success();
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["version"] = offer->version;
    info["notes"] = offer->notes;
    return CommandResult::success(std::move(info));
  });
  table.add_task("update_install", [shared](const json&) {
    auto made = shared->updater();
    if (auto* err = std::get_if<std::string>(&made)) return CommandResult::failure(*err);
    // Refers into made, as offer below does into checked, so both must stay in scope until the
    // install is done.
    const Updater& updater = std::get<Updater>(made);
    auto http = shared->http();
    // Checked anew: whatever the manifest offers now is what gets installed.
    auto checked = updater.check(*http);
    if (auto* err = std::get_if<std::string>(&checked)) return CommandResult::failure(*err);
    const auto& offer = std::get<std::optional<UpdateOffer>>(checked);
    if (!offer) return CommandResult::failure("no_update");
    auto package = updater.download(*http, *offer);
    // Tested by position: index 1 is the error, index 0 the downloaded package.
    if (package.index() == 1) return CommandResult::failure(std::get<1>(package));
    // Reached only after the check found an offer and the download succeeded, so an earlier
    // failure installs nothing.
    if (auto err = shared->install(std::get<0>(package))) return CommandResult::failure(*err);
    return CommandResult::success();
  });
}

}  // namespace quvo
