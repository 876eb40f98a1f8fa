#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state_registry.h"

namespace quvo {

struct AppContext;
class DeepLinks;

// Window is one framework window. Each call answers an error text or nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::optional<std::string> unminimize() = 0;
  virtual std::optional<std::string> show() = 0;
  virtual std::optional<std::string> focus() = 0;
  virtual std::optional<std::string> hide() = 0;
};

// MenuItem is one entry of the tray menu.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string_view id() const = 0;
  virtual std::optional<std::string> set_text(std::string_view text) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::optional<std::string> set_tooltip(std::string_view text) = 0;
  // has_host answers whether a tray host (a panel) shows the icon now; without one the icon
  // and its menu cannot be reached.
  virtual bool has_host() const = 0;
};

// WindowEvent is what a window reports; a close request may be vetoed.
struct WindowEvent {
  enum class Kind { close_requested, other } kind = Kind::other;
  std::function<void()> veto;
};

// TrayEvent describes a pointer event on the tray icon.
struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  enum class Button { left, right, middle } button = Button::left;
  enum class State { down, up } state = State::up;
};

// NavigationTarget is the part of a URL the navigation filter looks at.
struct NavigationTarget {
  std::string scheme;       // lower case
  std::string host;         // lower case
  std::optional<int> port;  // only when written out
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::function<bool(const NavigationTarget&)> navigation_filter;
};

// MenuEntry is an item of a menu, or a separator when `item` is null.
struct MenuEntry {
  MenuItem* item = nullptr;
};

struct TraySpec {
  std::string id;
  std::span<const unsigned char> png;
  std::string tooltip;
  Menu* menu = nullptr;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayEvent&)> on_tray_event;
  // Called when a tray host appears (true) or goes away (false).
  std::function<void(bool)> on_host_changed;
};

// Notifier shows desktop notifications; show answers a failure text at once or nothing.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::optional<std::string> show(std::string title, std::string body) = 0;
};

// Opener hands a link to the system's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::optional<std::string> open(std::string_view url) = 0;
};

// Autostart is the launch-at-log-in facility.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::variant<bool, std::string> is_enabled() = 0;
  // set_enabled turns launch at log-in on or off; answers an error text or nothing.
  virtual std::optional<std::string> set_enabled(bool enabled) = 0;
};

// CommandResult is a command's answer: a JSON value, or one error text.
// Answers keep their members in the order they were set.
struct CommandResult {
  bool ok = true;
  nlohmann::ordered_json value;
  std::string error;

  static CommandResult success(nlohmann::ordered_json v = nullptr) {
    return {true, std::move(v), {}};
  }
  static CommandResult failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

using Reply = std::function<void(CommandResult)>;

// AppHandle is the running application as the shell's code sees it: windows, tray, managed
// state, facilities, events and the task runtime. Implemented by the Qt layer and by test fakes.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;
  virtual StateRegistry& state() = 0;
  virtual std::vector<std::string> args() const = 0;

  virtual Window* window(std::string_view label) = 0;
  virtual TrayIcon* tray(std::string_view id) = 0;

  virtual std::variant<Window*, std::string> create_window(WindowSpec spec) = 0;
  virtual std::optional<std::string> on_window_event(
      std::string_view label, std::function<void(WindowEvent&)> handler) = 0;
  virtual std::variant<MenuItem*, std::string> create_menu_item(std::string id,
                                                                std::string text) = 0;
  virtual std::variant<Menu*, std::string> create_menu(std::vector<MenuEntry> entries) = 0;
  virtual std::variant<TrayIcon*, std::string> create_tray(TraySpec spec) = 0;

  virtual Notifier& notifier() = 0;
  virtual Opener& opener() = 0;
  virtual Autostart& autostart() = 0;
  // deep_links answers the URL-scheme facility, or null when it is not registered.
  virtual DeepLinks* deep_links() { return nullptr; }

  // emit_to sends an event with a JSON payload to the listeners of the window `label`.
  virtual std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::json& payload) = 0;

  // spawn_task runs `work` off the event loop and delivers its result to `reply` on the loop.
  virtual void spawn_task(std::function<CommandResult()> work, Reply reply) = 0;

  // exit asks the event loop to end with `status`; the caller exits itself when that fails.
  virtual bool exit(int status) = 0;
};

}  // namespace quvo
