#include "desktop/src/rules/rules.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <tuple>

namespace tarnwick::desktop::rules {

std::expected<Rules, std::string> rules_read(const nlohmann::json& value) {
  auto read = record::read_parsed<Rules>(value);
  if (!read) return std::unexpected(read.error().what());
  return *read;
}

std::size_t rules_field_index(std::string_view key) {
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Rules::fields().fields);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

Rules rules_normalised(Rules rules) {
  if (rules.idle_minutes == 0) rules.idle_minutes = 1;
  if (rules.idle_minutes > 240) rules.idle_minutes = 240;
  rules.from_minute = static_cast<std::uint16_t>(rules.from_minute % 1440);
  rules.to_minute = static_cast<std::uint16_t>(rules.to_minute % 1440);
  return rules;
}

std::string_view wait_reason_name(WaitReason reason) {
  switch (reason) {
    case WaitReason::by_hand:
      return "by_hand";
    case WaitReason::in_use:
      return "in_use";
    case WaitReason::idle_unknown:
      return "idle_unknown";
    case WaitReason::on_battery:
      return "on_battery";
    case WaitReason::power_unknown:
      return "power_unknown";
    case WaitReason::outside_hours:
      return "outside_hours";
  }
  return "by_hand";
}

std::optional<WaitReason> wait_reason(const Rules& r, RuleInputs& inputs) {
  if (r.paused_by_hand) return WaitReason::by_hand;
  if (r.only_hours && r.from_minute != r.to_minute) {
    const int m = inputs.minute_of_day();
    const bool inside = r.from_minute < r.to_minute ? m >= r.from_minute && m < r.to_minute
                                                    : m >= r.from_minute || m < r.to_minute;
    if (!inside) return WaitReason::outside_hours;
  }
  if (r.only_mains) {
    const PowerSource p = inputs.power();
    if (p == PowerSource::battery) return WaitReason::on_battery;
    if (p == PowerSource::unknown) return WaitReason::power_unknown;
  }
  if (r.only_idle) {
    const auto idle = inputs.idle_seconds();
    if (!idle) return WaitReason::idle_unknown;
    if (*idle < static_cast<std::uint64_t>(r.idle_minutes) * 60) return WaitReason::in_use;
  }
  return std::nullopt;
}

std::string status_line_text(const LineFacts& f) {
  if (f.trouble) return "Trouble: open Tarnwick to see why";
  if (!f.has_status) return f.enrolled ? "Starting\u2026" : "This computer is not in a quorl yet";
  if (f.paused) {
    if (!f.reason) return "Paused";
    switch (*f.reason) {
      case WaitReason::in_use:
        return "Waiting: this computer is in use";
      case WaitReason::idle_unknown:
      case WaitReason::power_unknown:
        return "Waiting: a rule cannot be checked";
      case WaitReason::on_battery:
        return "Waiting: on battery";
      case WaitReason::outside_hours:
        return "Waiting: outside the hours you set";
      case WaitReason::by_hand:
        return "Paused";
    }
  }
  return f.connected ? "Connected" : "Connecting\u2026";
}

}  // namespace tarnwick::desktop::rules
