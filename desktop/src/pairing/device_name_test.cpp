#include "desktop/src/pairing/device_name.hpp"

#include <gtest/gtest.h>

namespace tarnwick::desktop::pairing {
namespace {

TEST(DeviceName, FollowsTheRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"workstation", "workstation"},
      {"  box-7.example.org \n", "box-7"},
      {"my box", "my-box"},
      {"__--lab", "lab"},
      {"-_x_", "x_"},
      {"Grüße", "Gr--e"},
      {"日本", "my-computer"},
      {"", "my-computer"},
      {" \t ", "my-computer"},
      {".hidden", "my-computer"},
      {"bad\xff", "bad-"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"\u2003spaced\u2003", "spaced"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(device_name_from_host(host), want) << host;
}

}  // namespace
}  // namespace tarnwick::desktop::pairing
