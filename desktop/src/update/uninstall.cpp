#include "desktop/src/update/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/child.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/agent/control.hpp"
#include "desktop/src/api/quorls.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/session/commands.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/src/update/install.hpp"
#include "desktop/src/update/tree.hpp"

namespace tarnwick::desktop::update {

namespace {

constexpr const char* kModelsLabel = "The downloaded model files";
constexpr const char* kAgentLabel = "This computer's identity and the agent's settings";
constexpr const char* kAppLabel = "The app's settings, logs and saved data";
// The tray's icon file is written here, in the runtime folder.
constexpr const char* kTrayFolder = "tarnwick-tray";

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void start_uninstaller(const UninstallPlaces& places, UninstallReport& report) {
  report.app = "left";
  report.app_note = kAppNoteMissing;
  if (!places.installation) return;
  const auto script = *places.installation + "/" + kUninstaller;
  if (!is_file(script)) return;
  auto child = base::Child::start({.argv = {script}});
  if (!child) {
    report.app_note = "The uninstaller could not be started (" + child.error().message() +
                      "). Remove Tarnwick's program files with your package manager or by "
                      "deleting its install folder.";
    return;
  }
  // Not waited for, but reaped when it ends.
  std::thread([c = std::move(*child)]() mutable { c.reap(); }).detach();
  report.app = "uninstaller_started";
  report.app_note = kAppNoteStarted;
}

}  // namespace

void UninstallReport::add_removed(const std::string& line) {
  if (std::find(removed.begin(), removed.end(), line) == removed.end()) removed.push_back(line);
}

api::Json UninstallReport::to_json() const {
  api::Json out = api::Json::object();
  out["removed"] = removed;
  out["kept"] = kept;
  out["failed"] = failed;
  out["app"] = app;
  out["app_note"] = app_note;
  return out;
}

std::optional<UninstallPlaces> uninstall_places(const std::string& identifier,
                                                const std::string& agent_folder) {
  const auto config = platform::roaming_data_dir();
  const auto data = platform::local_data_dir();
  if (!config || !data) return std::nullopt;
  UninstallPlaces p;
  p.roots = {*config, *data};
  p.agent_folder = agent_folder;
  p.models_folder = *data + "/tarnwick/models";
  p.app_folders = {*config + "/" + identifier, *data + "/" + identifier};
  const auto cache = platform::cache_dir();
  if (cache) {
    p.roots.push_back(*cache);
    p.app_folders.push_back(*cache + "/" + identifier);
  }
  // WebKit keeps the page's storage and its caches under the program's name.
  p.app_folders.push_back(*data + "/" + kDesktopProgram);
  if (cache) p.app_folders.push_back(*cache + "/" + kDesktopProgram);
  const auto runtime = platform::runtime_dir();
  if (cache && runtime && *runtime == *cache) {
    for (const auto& name :
         {identifier + ".lock", identifier + ".sock", std::string(kTrayFolder)}) {
      p.app_folders.push_back(*cache + "/" + name);
    }
  }
  p.identifier = identifier;
  if (const auto self = platform::executable_path()) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(*self, ec);
    if (!ec) p.installation = installation_of(canonical.string());
  }
  return p;
}

std::vector<std::string> own_folder_names(const std::string& identifier) {
  return {"tarnwick",
          identifier,
          "models",
          kDesktopProgram,
          identifier + ".lock",
          identifier + ".sock",
          std::string(kTrayFolder)};
}

void remove_own_folder(const UninstallPlaces& places, const std::string& label,
                       const std::string& folder, const std::optional<std::string>& kept,
                       UninstallReport& report) {
  if (!folder_allowed(places.roots, own_folder_names(places.identifier), folder)) {
    report.failed.push_back(label + ": " + folder +
                            " was left, because it is not a folder Tarnwick made");
    return;
  }
  if (auto error = remove_tree(folder, kept)) {
    report.failed.push_back(label + ": " + folder + " could not be removed (" + *error + ")");
    return;
  }
  report.add_removed(label);
}

api::CommandResult uninstall(const base::Context& ctx, session::Session& session,
                             agent::Agent& agent, std::atomic<bool>& leaving,
                             const platform::StartAtLogin& start_at_login, const Choices& choices,
                             const std::optional<UninstallPlaces>& places) {
  const bool enrolled = agent::agent_is_enrolled(agent.folder);
  if (choices.remove_from_account && enrolled) {
    auto token = session::session_required(session.store());
    if (!token) return std::unexpected(token.error());
    const auto device_id = agent::agent_device_id(agent, ctx);
    if (!device_id) return api::failure("agent_silent");
    if (auto gone = api::delete_device(ctx, session.service(), *token, *device_id); !gone) {
      return std::unexpected(gone.error());
    }
  }
  leaving.exchange(true);
  UninstallReport report;
  if (choices.remove_from_account && enrolled)
    report.add_removed("This computer, from your account");
  if (enrolled) {
    if (auto error = agent::agent_forget(agent)) {
      report.failed.push_back("The agent could not forget this computer's identity (" + *error +
                              ")");
    }
  } else {
    agent::agent_stop(agent);
  }
  if (const auto on = start_at_login.is_enabled(); on && *on) {
    if (auto off = start_at_login.disable(); off) {
      report.add_removed("Start at login");
    } else {
      report.failed.push_back("Start at login could not be turned off (" + off.error().message() +
                              ")");
    }
  }
  if (session::session_delete_request(ctx, session)) {
    report.add_removed("The sign-in kept on this computer");
  } else {
    report.failed.push_back(
        "The sign-in could not be taken out of this computer's credential store");
  }
  if (!places) {
    // What was done stays done, and the answer says so.
    report.failed.push_back("The app's folders could not be found, so none of them was removed");
    return report.to_json();
  }
  std::vector<std::string> handled;
  if (choices.delete_models) {
    if (is_folder(places->models_folder)) {
      remove_own_folder(*places, kModelsLabel, places->models_folder, std::nullopt, report);
      handled.push_back(places->models_folder);
    }
    remove_own_folder(*places, kAgentLabel, places->agent_folder, std::nullopt, report);
    // The folder the agent made to hold the models goes once it is empty.
    const auto above = std::filesystem::path(places->models_folder).parent_path();
    if (folder_allowed(places->roots, {"tarnwick"}, above.string())) {
      (void)::rmdir(above.c_str());
    }
  } else {
    remove_own_folder(*places, kAgentLabel, places->agent_folder, places->models_folder, report);
    if (is_folder(places->models_folder)) {
      report.kept.push_back("The downloaded model files, in " + places->models_folder);
    }
  }
  handled.push_back(places->agent_folder);
  for (const auto& folder : places->app_folders) {
    const bool seen = std::any_of(handled.begin(), handled.end(), [&](const std::string& h) {
      return lies_inside(h, folder, true) && lies_inside(folder, h, true);
    });
    if (seen) continue;
    remove_own_folder(*places, kAppLabel, folder, std::nullopt, report);
    handled.push_back(folder);
  }
  start_uninstaller(*places, report);
  return report.to_json();
}

}  // namespace tarnwick::desktop::update
