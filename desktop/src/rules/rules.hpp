// The working rules: when this computer may work for its quorl. The settings
// file keeps them; the page shows and sets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/platform/power.hpp"
#include "desktop/src/record/record.hpp"

namespace tarnwick::desktop::rules {

// How the settings file words what is wrong with it: the field texts are
// shared, the texts about the record as a whole are the record's own.
constexpr record::Wording file_wording(std::string_view not_record, std::string_view too_many = {},
                                       std::string_view too_few = {}, bool arrays = true) {
  return record::Wording{
      .boolean = "`{0}` must be true or false",
      .text = "`{0}` must be a text",
      .whole = "`{0}` must be a whole number from 0",
      .below = "`{0}` must be a whole number from 0",
      .above = "`{0}` must be at most {2}",
      .missing = "missing field `{0}`",
      .repeated = "duplicate field `{0}`",
      .not_record = not_record,
      .too_many = too_many,
      .too_few = too_few,
      .arrays = arrays,
  };
}

inline constexpr record::Wording kRulesWording =
    file_wording("`rules` must be an object", "the rules hold more than seven values");

struct Rules {
  bool paused_by_hand = false;
  bool only_idle = false;
  std::uint32_t idle_minutes = 5;
  bool only_mains = false;
  bool only_hours = false;
  std::uint16_t from_minute = 1320;  // 22:00
  std::uint16_t to_minute = 420;     // 07:00
  bool operator==(const Rules&) const = default;

  // An object, or the array of the seven values in order; missing keys take
  // their defaults.
  static constexpr auto fields() {
    using record::defaulted;
    return record::table("Rules", defaulted("paused_by_hand", &Rules::paused_by_hand),
                         defaulted("only_idle", &Rules::only_idle),
                         defaulted("idle_minutes", &Rules::idle_minutes),
                         defaulted("only_mains", &Rules::only_mains),
                         defaulted("only_hours", &Rules::only_hours),
                         defaulted("from_minute", &Rules::from_minute),
                         defaulted("to_minute", &Rules::to_minute))
        .worded(kRulesWording);
  }
};

// The rules record from a JSON value. The text says what is wrong.
std::expected<Rules, std::string> rules_read(const nlohmann::json& value);

// The index of a rules key (0..6), or 7 for a key that is skipped.
std::size_t rules_field_index(std::string_view key);

// Idle minutes within 1..240, minutes of the day modulo 1440.
Rules rules_normalised(Rules rules);

// Why work is held; none: work is allowed.
enum class WaitReason { by_hand, in_use, idle_unknown, on_battery, power_unknown, outside_hours };

// The reason's name in the computer view.
std::string_view wait_reason_name(WaitReason reason);

using platform::PowerSource;

// What the rules look at, taken afresh at every refresh; a source is asked
// only when a rule needs it.
class RuleInputs {
 public:
  virtual ~RuleInputs() = default;
  virtual std::optional<std::uint64_t> idle_seconds() = 0;  // none: undetermined
  virtual PowerSource power() = 0;
  virtual int minute_of_day() = 0;  // 0..1439, local time
};

// The first reason that holds, in this order: paused by hand, outside the
// hours (equal bounds never hold; from > to runs across midnight), the power
// source, the idle time.
std::optional<WaitReason> wait_reason(const Rules& normalised, RuleInputs& inputs);

// What the tray's status line says.
struct LineFacts {
  bool trouble = false;
  bool has_status = false;
  bool enrolled = false;
  bool paused = false;     // the agent's own pause
  bool connected = false;  // the agent's link
  std::optional<WaitReason> reason;
};
std::string status_line_text(const LineFacts& facts);

}  // namespace tarnwick::desktop::rules
