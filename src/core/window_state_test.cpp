#include "core/window_state.h"

#include <gtest/gtest.h>

namespace quvo {
namespace {

TEST(WindowState, RoundTripsEverythingButVisibility) {
  WindowStates states;
  states["main"] = WindowState{1400, 900, 10, -20, true, false, true};
  const auto text = window_states_text(states);
  EXPECT_EQ(text.find("visible"), std::string::npos);
  EXPECT_EQ(parse_window_states(text), states);
}

TEST(WindowState, DropsWhatDoesNotParseAndRaisesToTheMinimum) {
  const auto states = parse_window_states(R"({
    "main": {"width": 800, "height": 600, "x": 5},
    "bad": {"width": -1, "height": 10},
    "huge": {"width": 99999999, "height": 10},
    "text": "no"})");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states.at("main").x) << "a position needs both coordinates";
  auto restored = restorable_state(states, "main", 1024, 640);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->width, 1024);
  EXPECT_EQ(restored->height, 640);
  EXPECT_FALSE(restorable_state(states, "other", 1, 1));
  EXPECT_TRUE(parse_window_states("not json").empty());
}

}  // namespace
TEST(WindowState, SavedPositionIsUsedOnlyWhenItsTopEdgeIsOnAScreen) {
  const ScreenArea screens[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const struct {
    std::optional<int> x, y;
    bool reachable;
  } cases[] = {
      {100, 100, true},
      {2000, 900, true},    // on the second screen
      {-1200, 10, true},    // most of it off to the left, 80 px still showing
      {-1216, 10, true},    // 64 px showing
      {-1217, 10, false},   // 63 px
      {3190, 10, false},    // 10 px on the second screen's right edge
      {100, 1070, false},   // top edge 10 px above the bottom of the first screen
      {100, -20, false},    // title bar above every screen
      {5000, 5000, false},  // a screen that is gone
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x.value_or(-1) << "," << c.y.value_or(-1));
    WindowState s;
    s.width = 1280;
    s.height = 820;
    s.x = c.x;
    s.y = c.y;
    EXPECT_EQ(is_reachable_position(s, screens), c.reachable);
  }
  WindowState s;
  s.width = 1280;
  s.x = 0;
  s.y = 0;
  EXPECT_FALSE(is_reachable_position(s, {}));  // no screens at all
}

}  // namespace quvo
