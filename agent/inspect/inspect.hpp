// What the agent reports about this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace tarnwick::inspect {

// The SHA-256 of the trimmed machine id as 64 lower-case hex characters;
// nullopt for an empty id.
std::optional<std::string> HashMachineID(std::string_view raw);

// This machine's hashed id, read from ROOT/etc/machine-id (then
// ROOT/var/lib/dbus/machine-id); nullopt when neither can be read.
std::optional<std::string> MachineID(const base::Context& ctx, const std::string& root = "/");

}  // namespace tarnwick::inspect
