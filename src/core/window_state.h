#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quvo {

// WindowState is what the window-state facility keeps of a window between runs: everything
// but visibility.
struct WindowState {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// parse_window_states reads the facility's file; entries that do not parse are left out.
WindowStates parse_window_states(std::string_view text);

// window_states_text writes the facility's file.
std::string window_states_text(const WindowStates& states);

// restorable_state answers the saved state of `label` with its size raised to the minimum,
// or nothing when none was saved.
std::optional<WindowState> restorable_state(const WindowStates& states, std::string_view label,
                                            int min_width, int min_height);

// ScreenArea is the part of one screen windows may use, in the desktop's coordinates.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// is_reachable_position answers whether a window of `state`'s size at its saved position
// would show enough of its top edge on one of `screens` to be seen and dragged (a screen
// unplugged since, a resolution lowered). Without a saved position: false.
bool is_reachable_position(const WindowState& state, std::span<const ScreenArea> screens);

}  // namespace quvo
