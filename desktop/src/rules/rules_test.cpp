#include "desktop/src/rules/rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::desktop::rules {
namespace {

TEST(Rules, FieldIndicesAndNormalising) {
  const std::pair<const char*, std::size_t> keys[] = {{"paused_by_hand", 0}, {"only_idle", 1},
                                                      {"idle_minutes", 2},   {"only_mains", 3},
                                                      {"only_hours", 4},     {"from_minute", 5},
                                                      {"to_minute", 6},      {"To_minute", 7},
                                                      {"to_minute ", 7},     {"", 7},
                                                      {"to_minutes", 7}};
  for (const auto& [key, index] : keys) EXPECT_EQ(rules_field_index(key), index) << key;

  Rules r;
  r.idle_minutes = 0;
  r.from_minute = 1500;
  r.to_minute = 1440;
  const Rules n = rules_normalised(r);
  EXPECT_EQ(n.idle_minutes, 1u);
  EXPECT_EQ(n.from_minute, 60);
  EXPECT_EQ(n.to_minute, 0);
  r.idle_minutes = 500;
  EXPECT_EQ(rules_normalised(r).idle_minutes, 240u);
  r.idle_minutes = 240;
  EXPECT_EQ(rules_normalised(r).idle_minutes, 240u);

  EXPECT_EQ(rules_read(nlohmann::json::parse(R"({"only_mains":true})"))->only_mains, true);
  EXPECT_EQ(rules_read(nlohmann::json::parse(R"({"idle_minutes":-3})")).error(),
            "`idle_minutes` must be a whole number from 0");
  EXPECT_FALSE(rules_read(nlohmann::json(nullptr)));
}

TEST(Rules, ReasonsKeepTheSettingsFileWording) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"only_idle":1})", "`only_idle` must be true or false"},
      {R"({"only_idle":null})", "`only_idle` must be true or false"},
      {R"({"idle_minutes":2.5})", "`idle_minutes` must be a whole number from 0"},
      {R"({"idle_minutes":"5"})", "`idle_minutes` must be a whole number from 0"},
      {R"({"idle_minutes":4294967296})", "`idle_minutes` must be at most 4294967295"},
      {R"({"from_minute":70000})", "`from_minute` must be at most 65535"},
      {R"([false,false,5,false,false,1320,420,0])", "the rules hold more than seven values"},
      {R"(5)", "`rules` must be an object"},
      {R"(null)", "`rules` must be an object"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(rules_read(nlohmann::json::parse(text)).error(), reason) << text;
  }
  EXPECT_EQ(*rules_read(nlohmann::json::parse("[true]")), (Rules{.paused_by_hand = true}));
}

}  // namespace
}  // namespace tarnwick::desktop::rules
