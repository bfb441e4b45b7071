#include "desktop/src/lib/server.hpp"

#include <gtest/gtest.h>

namespace tarnwick::desktop::lib {
namespace {

TEST(ServerAddress, AcceptsHttpsAndLoopbackHttpOnly) {
  const std::string built_in(kBuiltInServer);
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, built_in},
      {"", built_in},
      {" \t\n", built_in},
      {"not an address", built_in},
      {"example.com", built_in},
      {"ftp://example.com", built_in},
      {"https://svc.example.com", "https://svc.example.com"},
      {"  https://svc.example.com/ \n", "https://svc.example.com/"},
      {"\u2003https://svc.example.com//\u00a0", "https://svc.example.com//"},
      {"HTTPS://Svc.Example.com:8443/x?y", "HTTPS://Svc.Example.com:8443/x?y"},
      {"http://localhost:4000", "http://localhost:4000"},
      {"http://LOCALHOST:4000", "http://LOCALHOST:4000"},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000/"},
      {"http://[::1]:4000", "http://[::1]:4000"},
      {"http://127.0.0.2:4000", built_in},
      {"http://192.168.1.5", built_in},
      {"http://example.com", built_in},
      {"https://user@svc.example.com", built_in},
      {"https://user:pw@svc.example.com", built_in},
      {"https://:pw@svc.example.com", built_in},
      {"https://svc.example.com\\api", built_in},
      {"https://svc.exa\tmple.com", built_in},
      {"https://svc.example.com/\nx", built_in},
      {"https://svc.example.com/\rx", built_in},
      {"https:///path", built_in},
      {"https://svc\xff.com", built_in},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(choose_server_address(value), want) << value.value_or("(unset)");
  }
}

TEST(ServerAddress, TheBaseDropsEveryTrailingSlash) {
  EXPECT_EQ(service_base("https://svc.example.com"), "https://svc.example.com/api/v1");
  EXPECT_EQ(service_base("https://svc.example.com///"), "https://svc.example.com/api/v1");
  EXPECT_EQ(service_base("http://localhost:4000/base/"), "http://localhost:4000/base/api/v1");
}

}  // namespace
}  // namespace tarnwick::desktop::lib
