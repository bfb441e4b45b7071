// An agent's state folder holding notes that are not what the agent writes,
// for the start-up recovery of each kind of note.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::testing {

class DamagedNotes {
 public:
  // Each note's name (without ".json") and text.
  using Notes = std::vector<std::pair<const char*, std::string>>;

  // Writes every note into the folder `kind` + "s" of a fresh state folder.
  DamagedNotes(std::string kind, Notes damaged)
      : kind_(std::move(kind)), damaged_(std::move(damaged)), notes_(state_ / (kind_ + "s")) {
    EXPECT_TRUE(std::filesystem::create_directory(notes_));
    for (const auto& [name, text] : damaged_) EXPECT_TRUE(write(name, text)) << name;
  }

  const std::string& state() const { return state_.path(); }
  const std::string& notes() const { return notes_; }
  std::string path(const std::string& name) const { return notes_ + "/" + name + ".json"; }
  bool write(const std::string& name, const std::string& text) const {
    return base::write_file_atomic(path(name), text).has_value();
  }

  // Every damaged note is still there and `log` says so of each.
  void expect_left(const std::vector<std::string>& log) const {
    for (const auto& [name, text] : damaged_) {
      const std::string p = path(name);
      EXPECT_TRUE(std::filesystem::exists(p)) << name;
      EXPECT_NE(std::find(log.begin(), log.end(),
                          "the " + kind_ + " note " + p + " is damaged; it is left as it is"),
                log.end())
          << name;
    }
  }

 private:
  TempDir state_;
  std::string kind_;
  Notes damaged_;
  std::string notes_;
};

}  // namespace tarnwick::testing
