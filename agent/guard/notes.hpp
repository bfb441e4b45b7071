// Notes the agent keeps on what work under way holds on the machine (a box's
// unit, mounts, folders), so that an agent cut short clears it away at its
// next start: written while the work runs, read back after.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::guard {

// A note kept at FOLDER/NAME.json (the folder made 0700) from `first` on,
// written again whole with each holding and removed when the work ends. An
// empty folder, or one that cannot be made, keeps nothing.
class HeldNote {
 public:
  HeldNote(const std::string& folder, const std::string& name, nlohmann::json first);
  ~HeldNote();
  HeldNote(const HeldNote&) = delete;
  HeldNote& operator=(const HeldNote&) = delete;
  // Adds one holding and writes the note again.
  void Hold(const std::string& key, const nlohmann::json& value);

 private:
  std::string path_;
  nlohmann::json note_;
};

// A note read back: texts, flags and lists of texts by key.
struct LeftNote {
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> flags;
  std::map<std::string, std::vector<std::string>> lists;
  bool has(const std::string& key) const;
  std::string text(const std::string& key) const;  // "" when unset
  bool flag(const std::string& key) const;         // false when unset
  std::vector<std::string> list(const std::string& key) const;
};
// Nothing when the note is damaged: not one JSON object, or a member of
// another type than a note gives.
std::optional<LeftNote> ReadLeftNote(std::string_view text);
// Every note in `folder` ("*.json"), by path, with nothing for a damaged one;
// none when the folder cannot be read.
std::vector<std::pair<std::string, std::optional<LeftNote>>> ReadLeftNotes(
    const std::string& folder);

}  // namespace tarnwick::guard
