#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_host.h"

namespace quvo {

struct AppContext;

// is_allowed_navigation answers whether the web view may load `target`: the asset origin, and
// while `dev` is set the development page server on http://localhost:5173.
bool is_allowed_navigation(const AppContext& context, const NavigationTarget& target, bool dev);

// PagePermission is a capability the page asks the web view for.
enum class PagePermission {
  audio_capture,
  video_capture,
  audio_video_capture,
  geolocation,
  notifications,
  screen_capture,
  pointer_lock,
};

// is_granted_permission answers whether a page of `origin` gets `permission`: calls and live
// locations need capture and location on the asset origin; the page's notifications go through
// the shell's own command, and nothing else is granted.
bool is_granted_permission(const AppContext& context, const NavigationTarget& origin,
                           PagePermission permission);

// show_main_window unminimizes, shows and focuses window "main"; each error is ignored.
void show_main_window(AppHandle& app);

// on_main_window_event turns a close request into hiding while a tray host shows the tray
// icon (the way back); without one, closing quits.
void on_main_window_event(AppHandle& app, WindowEvent& event);

// on_tray_host_changed shows the window when the tray host goes away, so that a hidden window
// is never left without a way back.
void on_tray_host_changed(AppHandle& app, bool available);

// on_tray_menu_event handles the items "open" and "quit".
void on_tray_menu_event(AppHandle& app, std::string_view item_id);

// on_tray_click shows the window on the release of a left click.
void on_tray_click(AppHandle& app, const TrayEvent& event);

// SetupHooks are the link-intake steps f and g; their failures are ignored.
struct SetupHooks {
  std::function<void(AppHandle&)> register_schemes;
  std::function<void(AppHandle&)> queue_start_links;
};

// setup_app runs the setup steps a-h. Answers the error of window, menu or tray creation.
std::optional<std::string> setup_app(AppHandle& app, const SetupHooks& hooks);

}  // namespace quvo
