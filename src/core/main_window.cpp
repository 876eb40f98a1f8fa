/*
 * Builds the main window and its tray icon and decides when the window is shown or hidden and when
 * the program ends. setup_app creates the parts and wires callbacks that later run the handlers
 * here. The handlers share one rule: the window is hidden only while tray_has_host is true,
 * because the tray is the way back. They keep no state and look up "main" and "main-tray" by name
 * on every call.
 */
#include "core/main_window.h"

#include <cstdlib>
#include <memory>

#include "core/app_context.h"
#include "core/shell_commands.h"

namespace quvo {

bool is_allowed_navigation(const AppContext& context, const NavigationTarget& target, bool dev) {
  // The asset origin is served only under the private scheme; it has no http(s) form.
  if (target.scheme == context.asset_scheme && target.host == "localhost") return true;
  return dev && target.scheme == "http" && target.host == "localhost" && target.port == 5173;
}

bool is_granted_permission(const AppContext& context, const NavigationTarget& origin,
                           PagePermission permission) {
  // The origin is settled first: a page from elsewhere gets nothing, whatever it asks for.
  if (origin.scheme != context.asset_scheme || origin.host != context.asset_host) return false;
  // Without a default label, compilers can warn when PagePermission gains a value that is not
  // decided here. The return after the switch refuses values outside the enum.
  switch (permission) {
    case PagePermission::audio_capture:
    case PagePermission::video_capture:
    case PagePermission::audio_video_capture:
    case PagePermission::geolocation:
      return true;
    case PagePermission::notifications:
    case PagePermission::screen_capture:
    case PagePermission::pointer_lock:
      return false;
  }
  return false;
}

void show_main_window(AppHandle& app) {
  Window* window = app.window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->focus();
}

namespace {

// Also false while no tray icon exists, as during the early steps of setup_app; a close request at
// that point quits instead of hiding the window.
bool tray_has_host(AppHandle& app) {
  TrayIcon* tray = app.tray("main-tray");
  return tray && tray->has_host();
}

void quit(AppHandle& app) {
  if (!app.exit(0)) std::exit(0);
}

}  // namespace

void on_main_window_event(AppHandle& app, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::close_requested) return;
  // The veto comes before the choice below, so the window is not closed when it should only be
  // hidden. It may be unset, hence the test.
  if (event.veto) event.veto();
  if (!tray_has_host(app)) return quit(app);
  if (Window* window = app.window("main")) (void)window->hide();
}

void on_tray_host_changed(AppHandle& app, bool available) {
  if (!available) show_main_window(app);
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    quit(app);
  }
}

void on_tray_click(AppHandle& app, const TrayEvent& event) {
  // Checking the state keeps the press of the same click from showing the window as well.
  if (event.kind == TrayEvent::Kind::click && event.button == TrayEvent::Button::left &&
      event.state == TrayEvent::State::up) {
    show_main_window(app);
  }
}

// The order matters: the menu needs both items, the tray needs the menu, and the last step needs
// window and tray. The first error is returned at once, and nothing created before it is undone
// here.
std::optional<std::string> setup_app(AppHandle& app, const SetupHooks& hooks) {
  const AppContext& ctx = app.context();
  // a. the window with its navigation filter
  WindowSpec spec;
  spec.label = "main";
  spec.title = ctx.config.app_name;
  spec.url = ctx.asset_origin() + "/index.html";
  spec.width = 1280;
  spec.height = 820;
  spec.min_width = 1024;
  spec.min_height = 640;
  // The context is held by reference, as app is in the callbacks below, so both must outlive the
  // window and the tray. With dev fixed at false, this window refuses the development server.
  spec.navigation_filter = [&ctx](const NavigationTarget& target) {
    return is_allowed_navigation(ctx, target, false);
  };
  auto window = app.create_window(std::move(spec));
  if (auto* err = std::get_if<std::string>(&window)) return *err;
  // b. close to tray
  if (auto err =
          app.on_window_event("main", [&app](WindowEvent& e) { on_main_window_event(app, e); })) {
    return *err;
  }
  // c. menu items and menu
  auto open = app.create_menu_item("open", "Open Quvo");
  if (auto* err = std::get_if<std::string>(&open)) return *err;
  auto quit = app.create_menu_item("quit", "Quit Quvo");
  if (auto* err = std::get_if<std::string>(&quit)) return *err;
  auto menu = app.create_menu({MenuEntry{std::get<MenuItem*>(open)}, MenuEntry{nullptr},
                               MenuEntry{std::get<MenuItem*>(quit)}});
  if (auto* err = std::get_if<std::string>(&menu)) return *err;
  // d. the tray icon
  TraySpec tray;
  tray.id = "main-tray";
  tray.png = ctx.tray_icon_png;
  tray.tooltip = ctx.config.app_name;
  tray.menu = std::get<Menu*>(menu);
  // The left click is left to on_tray_click, which shows the window.
  tray.menu_on_left_click = false;
  tray.on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  tray.on_tray_event = [&app](const TrayEvent& e) { on_tray_click(app, e); };
  tray.on_host_changed = [&app](bool available) { on_tray_host_changed(app, available); };
  auto icon = app.create_tray(std::move(tray));
  if (auto* err = std::get_if<std::string>(&icon)) return *err;
  // e. the menu items as managed state
  app.state().manage(std::make_shared<TrayMenuItems>(
      TrayMenuItems{std::get<MenuItem*>(open), std::get<MenuItem*>(quit)}));
  // f, g. link intake
  if (hooks.register_schemes) hooks.register_schemes(app);
  // Runs before the "--hidden" test, so a window shown by this hook can still be hidden at the
  // end.
  if (hooks.queue_start_links) hooks.queue_start_links(app);
  // h. "--hidden" anywhere on the command line, the program path included; without a tray
  // host the window stays, since nothing could bring it back.
  for (const auto& arg : app.args()) {
    if (arg == "--hidden" && tray_has_host(app)) {
      if (Window* w = app.window("main")) (void)w->hide();
      break;
    }
  }
  return std::nullopt;
}

}  // namespace quvo
