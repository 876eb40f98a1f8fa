/*
 * Converts saved window states between JSON text and a map keyed by label, and helps decide how to
 * restore them. Parsing is lenient: a bad entry is dropped and the others survive.
 * restorable_state adjusts only the size; whether the saved position still fits the screens is a
 * separate question for is_reachable_position.
 */
#include "core/window_state.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace quvo {
namespace {

using nlohmann::json;

constexpr int kMaxExtent = 1 << 15;  // no screen is larger; bigger values are corrupt

std::optional<int> int_member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Read as 64 bits and range-checked before narrowing, so a large number is refused instead of
  // being cut down to a plausible int.
  const auto v = it->get<std::int64_t>();
  if (v < -kMaxExtent || v > kMaxExtent) return std::nullopt;
  return static_cast<int>(v);
}

bool bool_member(const json& j, const char* name, bool fallback) {
  auto it = j.find(name);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [label, entry] : j.items()) {
    if (!entry.is_object()) continue;
    auto width = int_member(entry, "width");
    auto height = int_member(entry, "height");
    // A usable size is the one requirement for an entry; the other members fall back to defaults.
    if (!width || !height || *width <= 0 || *height <= 0) continue;
    WindowState s;
    s.width = *width;
    s.height = *height;
    s.x = int_member(entry, "x");
    s.y = int_member(entry, "y");
    // A position counts only as a pair, so a lone x or y is discarded.
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
    s.maximized = bool_member(entry, "maximized", false);
    s.fullscreen = bool_member(entry, "fullscreen", false);
    s.decorations = bool_member(entry, "decorations", true);
    out.emplace(label, s);
  }
  return out;
}

std::string window_states_text(const WindowStates& states) {
  json j = json::object();
  for (const auto& [label, s] : states) {
    json entry = {{"width", s.width},
                  {"height", s.height},
                  {"maximized", s.maximized},
                  {"fullscreen", s.fullscreen},
                  {"decorations", s.decorations}};
    if (s.x && s.y) {
      entry["x"] = *s.x;
      entry["y"] = *s.y;
    }
    j[label] = entry;
  }
  return j.dump(2) + "\n";
}

std::optional<WindowState> restorable_state(const WindowStates& states, std::string_view label,
                                            int min_width, int min_height) {
  auto it = states.find(label);
  if (it == states.end()) return std::nullopt;
  WindowState s = it->second;
  s.width = std::max(s.width, min_width);
  s.height = std::max(s.height, min_height);
  return s;
}

// Only the top 32 units of the window matter, and one screen alone must show 64 by 16 of them;
// parts on two screens are not added up. On a 1920 by 1080 screen at the origin, an 800 wide
// window at x = 1900 shows 20 and fails, while at x = 1800 it shows 120. At y = -10 the band still
// shows 22 and passes; at y = -20 it shows 12 and fails.
bool is_reachable_position(const WindowState& state, std::span<const ScreenArea> screens) {
  if (!state.x || !state.y) return false;
  // The top band where a title bar sits: at least this much of it must be on one screen.
  constexpr int kBand = 32, kMinWide = 64, kMinHigh = 16;
  const long left = *state.x, top = *state.y;
  const long right = left + std::max(state.width, 0), bottom = top + kBand;
  for (const auto& screen : screens) {
    const long overlap_w =
        std::min<long>(right, long{screen.x} + screen.width) - std::max<long>(left, screen.x);
    const long overlap_h =
        std::min<long>(bottom, long{screen.y} + screen.height) - std::max<long>(top, screen.y);
    // A screen the band misses gives a zero or negative overlap, which fails these tests without a
    // separate check.
    if (overlap_w >= kMinWide && overlap_h >= kMinHigh) return true;
  }
  return false;
}

}  // namespace quvo
