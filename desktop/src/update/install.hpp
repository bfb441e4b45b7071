// Installing a downloaded update: the package (a tar archive of one marked
// installation folder) is unpacked into a staging folder beside the install
// folder and swapped in with one atomic exchange, so a failure leaves the old
// version. Only a folder that the installer marked as Tarnwick's is ever
// swapped; a copy run from anywhere else is not updated in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/update/check.hpp"

namespace tarnwick::desktop::update {

// The layout of an installation folder (and of the package, whose one
// folder it is): the programs under bin/, the installer's scripts at the top,
// and the marker that says the folder is a Tarnwick installation.
inline constexpr const char* kDesktopProgram = "tarnwick-desktop";
inline constexpr const char* kAgentProgram = "tarnwick-agent";
inline constexpr const char* kProgramFolder = "bin";
inline constexpr const char* kUninstaller = "uninstall";
inline constexpr const char* kMarkerFile = "tarnwick-installation";
// What the installer made outside the folder, one path a line; the folder's
// own, so an update carries it over.
inline constexpr const char* kInstalledList = "installed-files";
inline constexpr const char* kProductName = "Tarnwick";
// The file that marks a staging folder beside the installation as the
// updater's own, and its text: only a marked one is removed.
inline constexpr const char* kStagingMarker = "tarnwick-update-staging";
inline constexpr const char* kStagingText = "made by Tarnwick's updater\n";

// The marker's content: "product=Tarnwick" and "version=X" lines.
struct Marker {
  std::string product{};
  std::string version{};
};

// The marker of `folder`, when it has one naming Tarnwick.
std::optional<Marker> read_marker(const std::string& folder);

// The marked installation folder whose bin/ holds `program` (a canonical
// path), or none: a build folder, a system package, a copy elsewhere.
std::optional<std::string> installation_of(const std::string& program);

// The same for a program's path as it was started, made canonical first.
std::optional<std::string> installation_holding(const std::string& program);

// Whether this user may replace the installation `folder`: write and search
// it and the folder it is in. A system-wide installation's are root's.
bool can_replace(const std::string& folder);

// [downloaded, total] for each piece of the body.
using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Downloads the package of `found` and verifies it; the package's bytes, or
// the failure code. No whole-request limit: a stall of 60 s ends it.
std::variant<std::string, Refusal> download_package(const base::Context& ctx, const Found& found,
                                                    const Progress& progress);

// Verifies the package once more, unpacks it beside `install_folder` (a
// marked installation), checks that it carries the layout and the release's
// version and swaps it in. None, or the failure code; on failure the install
// folder is as it was and no staging folder of the updater's is left. A
// staging folder the updater did not make is left as it is, and refused.
std::optional<std::string> install_package(const Found& found, const std::string& package,
                                           const std::string& install_folder);

// Why `install_folder` cannot be updated before anything is downloaded: the
// kind of the refusal ("system_wide": this user may not replace it;
// "staging_foreign": a folder where the staging folder goes that the updater
// did not make), or none.
std::optional<std::string> install_refusal(const std::string& install_folder);

// The length from a Content-Length value: decimal digits, an optional "+".
std::optional<std::uint64_t> content_length(const std::string& value);

}  // namespace tarnwick::desktop::update

namespace tarnwick::desktop::update {

// The program to start in place of this process once the event loop has
// ended (so the old version's bus name is released first); set by a
// successful install.
void restart_after_exit(std::vector<std::string> argv);
std::vector<std::string> restart_command();
// Replaces this process with the program set above; returns when none is set
// or the exec fails.
void restart_if_asked();

}  // namespace tarnwick::desktop::update
