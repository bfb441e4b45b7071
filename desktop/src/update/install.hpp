// Installing a downloaded update: the package (a tar archive of the install
// folder) is unpacked into a staging folder beside the install folder and
// swapped in with one atomic exchange, so a failure leaves the old version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/update/check.hpp"

namespace tarnwick::desktop::update {

// The program a package must hold.
inline constexpr const char* kDesktopProgram = "tarnwick-desktop";

// [downloaded, total] for each piece of the body.
using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Downloads the package of `found` and verifies it; the package's bytes, or
// the failure code. No whole-request limit: a stall of 60 s ends it.
std::variant<std::string, Refusal> download_package(const base::Context& ctx, const Found& found,
                                                    const Progress& progress);

// Verifies the package once more, unpacks it beside `install_folder` and
// swaps it in. None, or the failure code; on failure the install folder is
// as it was and no staging folder is left.
std::optional<std::string> install_package(const Found& found, const std::string& package,
                                           const std::string& install_folder);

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
