// Start at login: an XDG autostart entry that starts the program with its
// launch arguments ("--hidden").
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::desktop::platform {

class StartAtLogin {
 public:
  // `entry_name` names the entry file (the application identifier); `program`
  // is the path the entry starts; `args` its launch arguments. The folder is
  // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), found at each call.
  StartAtLogin(std::string entry_name, std::string display_name, std::string program,
               std::vector<std::string> args);

  base::Status enable() const;
  base::Status disable() const;
  base::Result<bool> is_enabled() const;

  // The entry file's path and text (for tests and for enable()).
  base::Result<std::string> entry_path() const;
  base::Result<std::string> entry_text() const;

 private:
  std::string entry_name_;
  std::string display_name_;
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace tarnwick::desktop::platform
