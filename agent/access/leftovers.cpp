// What a live session holds on the machine is written down while it runs, so
// that an agent that was killed mid-session clears it away at its next
// start: the box's units (the relay's shell and every SSH login's), its
// mounts and folders, the terms file and the customer's key. The notes are
// the agent's own, so another agent's sessions on the machine are left alone.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/access/access.hpp"
#include "agent/guard/box.hpp"
#include "agent/guard/notes.hpp"
#include "base/child.hpp"
#include "base/files.hpp"

namespace tarnwick::access {

namespace {

namespace fs = std::filesystem;

std::string notesDir(const std::string& state) { return base::join_path(state, "sessions"); }

// Only folders of the name sessions use.
void clear(const std::string& folder) {
  if (fs::path(folder).filename().string().starts_with("tarnwick-session-")) {
    guard::clearFolder(folder);
  }
}

std::string quiet(std::vector<std::string> argv) {
  base::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.out = base::Stream::pipe;
  spec.err = base::Stream::null;
  auto ran = base::run(base::Context::background().with_timeout(std::chrono::seconds(30)), spec);
  return ran ? ran->out : std::string();
}

// The session's box and its SSH logins' boxes, each "UNIT-PID".
void stopBoxes(const std::string& unit, const std::string& tier) {
  if (tier != "container") {
    // One call for the session's box and every login's.
    (void)quiet({"systemctl", "stop", unit + ".service", unit + "-*.service"});
    return;
  }
  guard::Box box;
  box.Unit = unit;
  box.Tier = tier;
  // Nobody waits for what a leftover still had to say.
  box.StopGrace = std::chrono::seconds(5);
  guard::Stop(box);
  std::istringstream names(quiet({"podman", "ps", "--all", "--format", "{{.Names}}", "--filter",
                                  "name=^" + unit + "-[0-9]+$"}));
  for (std::string name; std::getline(names, name);) {
    if (!name.starts_with(unit + "-")) continue;
    box.Unit = name;
    guard::Stop(box);
  }
}

}  // namespace

class SessionNote : public guard::HeldNote {
 public:
  SessionNote(const std::string& state, const std::string& id)
      : guard::HeldNote(state.empty() || !validSessionID(id) ? std::string() : notesDir(state), id,
                        {{"session", id}}) {}
};

std::shared_ptr<SessionNote> Runner::note(const std::string& session_id) const {
  return std::make_shared<SessionNote>(StateDir, session_id);
}

void Runner::Hold(const std::string& session_id, const std::string& key,
                  const nlohmann::json& value) const {
  std::shared_ptr<SessionNote> found;
  {
    std::lock_guard lock(mu_);
    if (auto it = notes_.find(session_id); it != notes_.end()) found = it->second;
  }
  if (found) found->Hold(key, value);
}

void Runner::Recover() const {
  if (StateDir.empty()) return;
  for (const auto& [path, n] : guard::ReadLeftNotes(notesDir(StateDir))) {
    if (!n) {
      // Not the agent's own writing: nothing in it is acted on, and it stays for a person.
      logf(fmt::format("the session note {} is damaged; it is left as it is", path));
      continue;
    }
    const std::string id = n->text("session");
    if (validSessionID(id)) {
      // Its relay shell's box and its SSH logins' boxes; the unit's name is
      // made again from the id rather than taken from the note.
      if (n->has("unit") || n->flag("key")) {
        stopBoxes(guard::unitName("session-" + id), n->text("tier"));
      }
      for (const auto& v : n->list("volumes")) {
        const std::string point = guard::volumeMount(v);
        if (guard::isMounted(point)) (void)guard::unmountFS(point);
      }
      if (const std::string folder = n->text("folder"); !folder.empty()) clear(folder);
      if (const std::string keys = n->flag("key") ? SSH.keysFile() : std::string(); !keys.empty()) {
        if (auto removed = RemoveKey(keys, id); !removed) {
          logf(fmt::format("session {}: the key could not be removed: {}", id,
                           removed.error().message()));
        }
      }
      (void)base::remove_file(termsFile(id));
      logf(fmt::format(
          "session {} was cut short when this agent last stopped: what it held is cleared away",
          id));
    }
    ::unlink(path.c_str());
  }
}

}  // namespace tarnwick::access
