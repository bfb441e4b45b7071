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

// Rule inputs fixed by the test; each counts how often it was asked.
struct Inputs final : RuleInputs {
  std::optional<std::uint64_t> idle;
  PowerSource source = PowerSource::mains;
  int minute = 0;
  int idle_asked = 0, power_asked = 0;
  std::optional<std::uint64_t> idle_seconds() override {
    ++idle_asked;
    return idle;
  }
  PowerSource power() override {
    ++power_asked;
    return source;
  }
  int minute_of_day() override { return minute; }
};

TEST(WaitReason, ByHandThenHoursThenPowerThenIdle) {
  using W = WaitReason;
  const Rules all{.paused_by_hand = false,
                  .only_idle = true,
                  .idle_minutes = 5,
                  .only_mains = true,
                  .only_hours = true,
                  .from_minute = 540,
                  .to_minute = 1020};
  Rules hand = all;
  hand.paused_by_hand = true;
  Rules night = all;  // 22:00 to 07:00, across midnight
  night.from_minute = 1320;
  night.to_minute = 420;
  Rules equal = all;
  equal.from_minute = equal.to_minute = 600;
  Rules idle_only{.only_idle = true, .idle_minutes = 5};
  Rules mains_only{.only_mains = true};
  Rules none{};
  const struct {
    const char* what;
    Rules rules;
    int minute;
    PowerSource power;
    std::optional<std::uint64_t> idle;
    std::optional<W> want;
  } cases[] = {
      {"by hand beats a window that holds too", hand, 0, PowerSource::battery, std::nullopt,
       W::by_hand},
      {"09:00 is inside 09:00-17:00", all, 540, PowerSource::mains, 300, std::nullopt},
      {"17:00 is outside (the end is not in)", all, 1020, PowerSource::mains, 300,
       W::outside_hours},
      {"hours beat power", all, 1200, PowerSource::battery, 0, W::outside_hours},
      {"23:00 inside the night window", night, 1380, PowerSource::mains, 999, std::nullopt},
      {"00:30 inside the night window", night, 30, PowerSource::mains, 999, std::nullopt},
      {"07:00 outside the night window", night, 420, PowerSource::mains, 999, W::outside_hours},
      {"12:00 outside the night window", night, 720, PowerSource::mains, 999, W::outside_hours},
      {"equal bounds never hold", equal, 0, PowerSource::mains, 300, std::nullopt},
      {"battery", all, 600, PowerSource::battery, 300, W::on_battery},
      {"power undetermined", all, 600, PowerSource::unknown, 300, W::power_unknown},
      {"power beats idle", all, 600, PowerSource::battery, std::nullopt, W::on_battery},
      {"idle undetermined", idle_only, 0, PowerSource::battery, std::nullopt, W::idle_unknown},
      {"in use: 299 s below 5 minutes", idle_only, 0, PowerSource::mains, 299, W::in_use},
      {"idle long enough at 300 s", idle_only, 0, PowerSource::mains, 300, std::nullopt},
      {"mains only on mains", mains_only, 0, PowerSource::mains, std::nullopt, std::nullopt},
      {"no rules", none, 0, PowerSource::unknown, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.minute = c.minute;
    in.source = c.power;
    in.idle = c.idle;
    EXPECT_EQ(wait_reason(rules_normalised(c.rules), in), c.want) << c.what;
  }
  // A source is asked only when a rule needs it.
  Inputs in;
  wait_reason(none, in);
  wait_reason(hand, in);
  EXPECT_EQ(in.idle_asked + in.power_asked, 0);
  // A stored idle_minutes of 0 acts as one minute.
  in.idle = 59;
  EXPECT_EQ(wait_reason(rules_normalised(Rules{.only_idle = true, .idle_minutes = 0}), in),
            W::in_use);
  in.idle = 60;
  EXPECT_EQ(wait_reason(rules_normalised(Rules{.only_idle = true, .idle_minutes = 0}), in),
            std::nullopt);
}

TEST(WaitReason, TheTrayLineSaysWhyInOrder) {
  using W = WaitReason;
  const struct {
    LineFacts facts;
    const char* want;
  } cases[] = {
      {{.trouble = true, .has_status = true, .paused = true, .reason = {}},
       "Trouble: open Tarnwick to see why"},
      {{.has_status = false, .enrolled = true, .reason = {}}, "Starting\u2026"},
      {{.has_status = false, .enrolled = false, .reason = W::by_hand},
       "This computer is not in a quorl yet"},
      {{.has_status = true, .paused = true, .reason = W::in_use},
       "Waiting: this computer is in use"},
      {{.has_status = true, .paused = true, .reason = W::idle_unknown},
       "Waiting: a rule cannot be checked"},
      {{.has_status = true, .paused = true, .reason = W::power_unknown},
       "Waiting: a rule cannot be checked"},
      {{.has_status = true, .paused = true, .reason = W::on_battery}, "Waiting: on battery"},
      {{.has_status = true, .paused = true, .reason = W::outside_hours},
       "Waiting: outside the hours you set"},
      {{.has_status = true, .paused = true, .reason = W::by_hand}, "Paused"},
      {{.has_status = true, .paused = true, .reason = {}}, "Paused"},
      {{.has_status = true, .connected = true, .reason = W::in_use}, "Connected"},
      {{.has_status = true, .connected = false, .reason = {}}, "Connecting\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line_text(c.facts), c.want) << c.want;
  const std::pair<W, const char*> names[] = {{W::by_hand, "by_hand"},
                                             {W::in_use, "in_use"},
                                             {W::idle_unknown, "idle_unknown"},
                                             {W::on_battery, "on_battery"},
                                             {W::power_unknown, "power_unknown"},
                                             {W::outside_hours, "outside_hours"}};
  for (const auto& [r, name] : names) EXPECT_EQ(wait_reason_name(r), name);
}

}  // namespace
}  // namespace tarnwick::desktop::rules
