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

}  // namespace tarnwick::desktop::rules
