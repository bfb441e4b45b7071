// This computer's folders as the desktop application names them on Linux
// (the XDG base directories), and the running program's own path.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarnwick::desktop::platform {

// The user's home folder: $HOME, else the password database.
base::Result<std::string> home_dir();
// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
base::Result<std::string> roaming_data_dir();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
base::Result<std::string> local_data_dir();
// The cache: $XDG_CACHE_HOME, else ~/.cache.
base::Result<std::string> cache_dir();
// Per-user runtime files (sockets, locks): $XDG_RUNTIME_DIR, else the cache.
base::Result<std::string> runtime_dir();

// The absolute path of the running program.
base::Result<std::string> executable_path();

}  // namespace tarnwick::desktop::platform
