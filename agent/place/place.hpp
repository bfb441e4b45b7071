// Where the agent keeps its files.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarnwick::place {

// The operating system the paths are worked out for; starts as this
// platform's own name so that tests can steer a build to either branch.
extern std::string System;

// The user's configuration and cache folders ($XDG_CONFIG_HOME or ~/.config,
// $XDG_CACHE_HOME or ~/.cache), or why they cannot be named.
base::Result<std::string> UserConfigDir();
base::Result<std::string> UserCacheDir();

// The configuration home: the configuration folder joined with "tarnwick";
// empty when that folder cannot be named.
std::string Home();
// The default owner's models file (never empty).
std::string ModelsFile();
// The default hosted-models folder (never empty).
std::string ModelsDir();
// The model runtime program beside the agent's own, or empty.
std::string Runtime();

}  // namespace tarnwick::place
