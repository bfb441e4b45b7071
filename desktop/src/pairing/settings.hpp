// The settings file, "settings.json" in the application's data folder: the
// quorl this computer joined, the working rules and the crash-report switch.
// Nothing is cached: every operation reads the file afresh, every change
// rewrites it whole (through a sibling file moved into place), and every
// load-change-write holds a lock that all processes honour.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/api/quorls.hpp"
#include "desktop/src/record/record.hpp"
#include "desktop/src/rules/rules.hpp"

namespace tarnwick::desktop::pairing {

using rules::Rules;

inline constexpr record::Wording kSettingsWording =
    rules::file_wording("the settings must be an object",
                        "the settings hold more than three values", "missing the quorl");

// The service's record of a quorl, as the settings file keeps it: an object
// or the array of its two values.
using api::Quorl;

// An object, or the array of its values in order (the quorl may not be left out).
struct Settings {
  std::optional<Quorl> quorl;
  Rules rules;
  bool no_crash_reports = false;
  bool operator==(const Settings&) const = default;

  static constexpr auto fields() {
    return record::table("Settings", record::optional("quorl", &Settings::quorl),
                         record::defaulted("rules", &Settings::rules),
                         record::defaulted("no_crash_reports", &Settings::no_crash_reports))
        .worded(kSettingsWording);
  }
};

// The managed state "settings": the file's path, fixed at start.
struct SettingsFile {
  std::string path;
};

// Reads the file; anything wrong with it (missing, unreadable, a folder, not
// the record, anything after the record) gives the complete defaults. Never
// writes.
Settings settings_parse(const std::string& path);
// The same for file contents already read; nullopt when they are not the record.
std::optional<Settings> settings_from_text(std::string_view text);

// The file's text: two-space indented, keys in record order, no final line break.
base::Result<std::string> settings_text(const Settings& settings);

// Creates the folder and replaces the file with `settings`, under the lock.
// The lock is an advisory lock on "settings.json.lock" beside the file, so it
// holds across processes; the new text goes to a temporary file of its own
// that is moved into place, so a reader sees the old file or the new one.
base::Status settings_write(const std::string& path, const Settings& settings);

// One load-change-write under the lock: `change` edits the loaded settings and
// answers whether to write them back. It is first run on the file as read
// without the lock, and the lock is taken only when that answers yes, so it
// must do nothing but edit the settings it is given.
base::Status settings_change(const std::string& path, const std::function<bool(Settings&)>& change);

// Sets the joined quorl's name when `id` is the joined quorl and the name
// differs; otherwise writes nothing. Fails only with "settings".
std::expected<void, api::Failure> settings_rename_quorl(const std::string& path,
                                                        std::string_view id, std::string_view name);

// The joined quorl, or "no_quorl".
std::expected<Quorl, api::Failure> settings_joined_quorl(const std::string& path);

}  // namespace tarnwick::desktop::pairing
