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
}  // namespace quvo
