#include "desktop/config/app_context.hpp"

#include <gtest/gtest.h>

namespace tarnwick::desktop::config {
namespace {

TEST(AppContext, HoldsTheConfiguredWindowPolicyAndPermissionSet) {
  const AppContext ctx = app_context();
  EXPECT_EQ(ctx.product_name, "Tarnwick");
  EXPECT_EQ(ctx.package.version, "0.2.0");
  EXPECT_EQ(ctx.package.name, "tarnwick-desktop");
  EXPECT_EQ(ctx.package.description, "Tarnwick desktop app");
  EXPECT_EQ(ctx.identifier, app_identifier());
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Tarnwick");
  EXPECT_EQ(ctx.window.url, "index.html");
  EXPECT_EQ(std::make_pair(ctx.window.width, ctx.window.height), std::make_pair(1040, 720));
  EXPECT_EQ(std::make_pair(ctx.window.min_width, ctx.window.min_height), std::make_pair(400, 520));
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc:");
  EXPECT_EQ(ctx.permitted.size(), 46u);
  ASSERT_GT(ctx.window_icon.size(), 8u);
  EXPECT_EQ(ctx.window_icon[1], 'P') << "a PNG";
  const auto key = updater_public_key(ctx.config);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 152u);
  EXPECT_EQ(ctx.config["plugins"]["updater"]["endpoints"], nlohmann::json::array());
  EXPECT_EQ(ctx.config["plugins"]["updater"]["requireSignedVersion"], true);
}

TEST(UpdaterPublicKey, OnlyANonEmptyTextCounts) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"plugins":{"updater":{"pubkey":"  KEY\n"}}})", "KEY"},
      {R"({"plugins":{"updater":{"pubkey":"\u2003KEY\u00a0"}}})", "KEY"},
      {R"({"plugins":{"updater":{"pubkey":" \n\t"}}})", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":""}}})", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":42}}})", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":["KEY"]}}})", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":{"k":"KEY"}}}})", std::nullopt},
      {R"({"plugins":{"updater":{}}})", std::nullopt},
      {R"({"plugins":{"updater":"KEY"}})", std::nullopt},
      {R"({"plugins":{"updater":["KEY"]}})", std::nullopt},
      {R"({"plugins":{"Updater":{"pubkey":"KEY"}}})", std::nullopt},
      {R"({"plugins":{}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [config, want] : cases) {
    EXPECT_EQ(updater_public_key(nlohmann::json::parse(config)), want) << config;
  }
}

}  // namespace
}  // namespace tarnwick::desktop::config
