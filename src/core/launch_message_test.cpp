/*
 * Sends a launch through encode_launch and decode_launch and expects it back unchanged, then feeds
 * decode_launch lines it must refuse.
 */
#include "core/launch_message.h"

#include <gtest/gtest.h>

namespace quvo {
namespace {

TEST(LaunchMessageTest, RoundTripsArgumentsAsGiven) {
  // The empty argument, newline, quotes and two-byte character must all survive the JSON escaping.
  const Launch launch{{"/opt/quvo/quvo", "quvo://add?u=1", "--hidden", "", "a\nb \"c\" \xC3\xA9"},
                      "/home/u/some dir"};
  const std::string line = encode_launch(launch);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  const auto back = decode_launch(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
}

TEST(LaunchMessageTest, RefusesAnythingElse) {
  // Well formed and correctly typed, so the length alone must get it refused.
  const std::string too_long =
      R"({"args":[")" + std::string(kMaxLaunchMessageBytes, 'a') + R"("],"cwd":"/"})";
  for (const std::string& line :
       {std::string("{}"), std::string(R"({"args":"quvo://a","cwd":"/"})"),
        std::string(R"({"args":["a",1],"cwd":"/"})"), std::string(R"({"args":[],"cwd":null})"),
        std::string(R"(["quvo://a"])"), std::string("{\"args\":[],"), too_long}) {
    // Cut to 60 characters, since too_long would flood the failure output.
    SCOPED_TRACE(line.substr(0, 60));
    EXPECT_FALSE(decode_launch(line).has_value());
  }
}

}  // namespace
}  // namespace quvo
