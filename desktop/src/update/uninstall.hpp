// Taking the application off this computer as far as it can itself: the
// device off the account on request, the agent forgotten or stopped, start at
// login off, the sign-in removed, its own folders removed through the guard,
// and the uninstaller beside the programs started.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/record/record.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::update {

struct Choices {
  bool delete_models = false;
  bool remove_from_account = false;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Choices", r::required("delete_models", &Choices::delete_models),
                    r::required("remove_from_account", &Choices::remove_from_account));
  }
};

struct UninstallReport {
  std::vector<std::string> removed, kept, failed;
  std::string app = "left";
  std::string app_note;

  void add_removed(const std::string& line);
  api::Json to_json() const;
};

// Where the folders are; the product's come from the XDG folders, tests give
// their own. An empty `roots` means they could not be found.
struct UninstallPlaces {
  std::vector<std::string> roots;
  std::string agent_folder;
  std::string models_folder;
  // Configuration, data, cache, what WebKit keeps for the program (its data
  // and cache folders) and, when there is no runtime folder, the instance lock
  // and the tray's icon, which then live in the cache.
  std::vector<std::string> app_folders;
  std::string identifier;  // the application identifier
  // The marked installation folder that holds the running program, whose
  // uninstaller is started.
  std::optional<std::string> installation;
};

// The names the application's own folders and files may have: the agent's
// folder, the models, the identifier's folders, WebKit's folders named after
// the program, the instance lock's files and the tray's folder.
std::vector<std::string> own_folder_names(const std::string& identifier);

// The product's places for the application identifier and the agent folder.
std::optional<UninstallPlaces> uninstall_places(const std::string& identifier,
                                                const std::string& agent_folder);

inline constexpr const char* kAppNoteStarted =
    "The uninstaller for Tarnwick was started. Let it finish after this window closes.";
inline constexpr const char* kAppNoteMissing =
    "No uninstaller was found beside the app. Remove Tarnwick's program files with your "
    "package manager or by deleting its install folder.";

// The guard, then the removal; adds one line to the report.
void remove_own_folder(const UninstallPlaces& places, const std::string& label,
                       const std::string& folder, const std::optional<std::string>& kept,
                       UninstallReport& report);

api::CommandResult uninstall(const base::Context& ctx, session::Session& session,
                             agent::Agent& agent, std::atomic<bool>& leaving,
                             const platform::StartAtLogin& start_at_login, const Choices& choices,
                             const std::optional<UninstallPlaces>& places);

}  // namespace tarnwick::desktop::update
