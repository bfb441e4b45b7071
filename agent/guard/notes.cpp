#include "agent/guard/notes.hpp"

#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::guard {

HeldNote::HeldNote(const std::string& folder, const std::string& name, nlohmann::json first) {
  if (folder.empty() || !base::make_dirs(folder, 0700)) return;
  path_ = base::join_path(folder, name + ".json");
  note_ = std::move(first);
}

HeldNote::~HeldNote() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void HeldNote::Hold(const std::string& key, const nlohmann::json& value) {
  if (path_.empty()) return;
  note_[key] = value;
  (void)base::write_file_atomic(
      path_, note_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool LeftNote::has(const std::string& key) const {
  return texts.contains(key) || flags.contains(key) || lists.contains(key);
}

std::string LeftNote::text(const std::string& key) const {
  const auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

bool LeftNote::flag(const std::string& key) const {
  const auto it = flags.find(key);
  return it != flags.end() && it->second;
}

std::vector<std::string> LeftNote::list(const std::string& key) const {
  const auto it = lists.find(key);
  return it == lists.end() ? std::vector<std::string>() : it->second;
}

std::optional<LeftNote> ReadLeftNote(std::string_view text) {
  if (!base::json_bytes(text)) return std::nullopt;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  LeftNote note;
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    if (value.is_string()) {
      note.texts[key] = value.get<std::string>();
    } else if (value.is_boolean()) {
      note.flags[key] = value.get<bool>();
    } else if (value.is_array()) {
      auto& into = note.lists[key];
      for (const auto& v : value) {
        if (!v.is_string()) return std::nullopt;
        into.push_back(v.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  return note;
}

std::vector<std::pair<std::string, std::optional<LeftNote>>> ReadLeftNotes(
    const std::string& folder) {
  std::vector<std::pair<std::string, std::optional<LeftNote>>> notes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string path = entry.path().string();
    if (!path.ends_with(".json")) continue;
    const auto text = base::read_file(path);
    if (!text) continue;
    notes.emplace_back(std::move(path), ReadLeftNote(*text));
  }
  return notes;
}

}  // namespace tarnwick::guard
