// The settings file, "settings.json" in the application's data folder: the
// quorl this computer joined, the working rules and the crash-report switch.
// Nothing is cached: every operation reads the file afresh, every change
// rewrites it whole (through a sibling file moved into place), and every
// load-change-write holds one process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/api/failure.hpp"

namespace tarnwick::desktop::pairing {

// The service's record of a quorl, as the settings file keeps it.
struct Quorl {
  std::string id;
  std::string name;
  bool operator==(const Quorl&) const = default;
};

struct Rules {
  bool paused_by_hand = false;
  bool only_idle = false;
  std::uint32_t idle_minutes = 5;
  bool only_mains = false;
  bool only_hours = false;
  std::uint16_t from_minute = 1320;  // 22:00
  std::uint16_t to_minute = 420;     // 07:00
  bool operator==(const Rules&) const = default;
};

struct Settings {
  std::optional<Quorl> quorl;
  Rules rules;
  bool no_crash_reports = false;
  bool operator==(const Settings&) const = default;
};

// The managed state "settings": the file's path, fixed at start.
struct SettingsFile {
  std::string path;
};

// Reads the file; anything wrong with it (missing, unreadable, a folder, not
// the record) gives the complete defaults. Never writes.
Settings settings_parse(const std::string& path);
// The same for file contents already read; nullopt when they are not the record.
std::optional<Settings> settings_from_text(std::string_view text);

// The file's text: two-space indented, keys in record order, no final line break.
base::Result<std::string> settings_text(const Settings& settings);

// Creates the folder and replaces the file with `settings`, under the lock.
base::Status settings_write(const std::string& path, const Settings& settings);

// One load-change-write under the lock: `change` edits the loaded settings and
// answers whether to write them back.
base::Status settings_change(const std::string& path, const std::function<bool(Settings&)>& change);

// Sets the joined quorl's name when `id` is the joined quorl and the name
// differs; otherwise writes nothing. Fails only with "settings".
std::expected<void, api::Failure> settings_rename_quorl(const std::string& path,
                                                        std::string_view id, std::string_view name);

// The joined quorl, or "no_quorl".
std::expected<Quorl, api::Failure> settings_joined_quorl(const std::string& path);

// The rules record from a JSON value (an object, or the array of the seven
// values in order); missing keys take their defaults. The text says what is wrong.
std::expected<Rules, std::string> rules_read(const nlohmann::json& value);

// The index of a rules key (0..6), or 7 for a key that is skipped.
std::size_t rules_field_index(std::string_view key);

// Idle minutes within 1..240, minutes of the day modulo 1440.
Rules rules_normalised(Rules rules);

}  // namespace tarnwick::desktop::pairing
