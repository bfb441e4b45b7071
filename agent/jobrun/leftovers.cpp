// What a job holds on the machine is written down while it runs, so that an
// agent that was killed mid-job clears it away at its next start: the box's
// unit, the job's mounts (scratch disk, volumes) and its folders. The notes
// are the agent's own, so another agent's jobs on the same machine are left
// alone.
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/guard/box.hpp"
#include "agent/guard/notes.hpp"
#include "agent/jobrun/detail/shared.hpp"
#include "base/files.hpp"
#include "base/uri.hpp"

namespace tarnwick::jobrun {

namespace {

namespace fs = std::filesystem;

std::string notesDir(const Runner& r) { return base::join_path(r.StateDir, "jobs"); }

// Only folders of the names jobs use.
void clear(const std::string& folder) {
  const std::string name = fs::path(folder).filename().string();
  if (name.starts_with("tarnwick-job-") || name.starts_with("tarnwick-data-")) {
    guard::clearFolder(folder);
  }
}

}  // namespace

JobNote::JobNote(const Runner& r, const std::string& id)
    : guard::HeldNote(r.StateDir.empty() ? std::string() : notesDir(r), base::path_escape(id),
                      {{"job", id}, {"unit", guard::unitName(id)}}) {}

void Runner::Recover() const {
  if (StateDir.empty()) return;
  const detail::Api api(*this);
  for (const auto& [path, note] : guard::ReadLeftNotes(notesDir(*this))) {
    if (!note) {
      // Not the agent's own writing: nothing in it is acted on, and it stays for a person.
      api.logf(fmt::format("the job note {} is damaged; it is left as it is", path));
      continue;
    }
    const std::string unit = note->text("unit");
    if (unit.starts_with("tarnwick-job-")) {
      guard::Box box;
      box.Unit = unit;
      box.Tier = note->text("tier");
      // Nobody waits for what a leftover still had to say.
      box.StopGrace = std::chrono::seconds(5);
      guard::Stop(box);
    }
    for (const auto& v : note->list("volumes")) {
      const std::string point = guard::volumeMount(v);
      if (guard::isMounted(point)) (void)guard::unmountFS(point);
    }
    for (const char* key : {"folder", "data"}) {
      const auto value = note->text(key);
      if (!value.empty()) clear(value);
    }
    const std::string job = note->text("job");
    api.logf(fmt::format(
        "job {} was cut short when this agent last stopped: its box and folders are cleared away",
        job.empty() ? "?" : job));
    ::unlink(path.c_str());
  }
}

}  // namespace tarnwick::jobrun
