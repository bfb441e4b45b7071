// Programs that open windows run again inside their own X server and session
// bus (xvfb-run, dbus-run-session), once.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tarnwick::testing {

// Returns only when already inside such a session (or when xvfb-run cannot
// be started: then with 127).
inline int enter_gui_session(int argc, char** argv) {
  if (std::getenv("TARNWICK_GUI_SESSION") != nullptr) return 0;
  ::setenv("TARNWICK_GUI_SESSION", "1", 1);
  std::vector<const char*> args{"xvfb-run",         "-a", "-s",   "-screen 0 1280x1024x24",
                                "dbus-run-session", "--", argv[0]};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("xvfb-run", const_cast<char* const*>(args.data()));
  std::perror("xvfb-run");
  return 127;
}

}  // namespace tarnwick::testing
