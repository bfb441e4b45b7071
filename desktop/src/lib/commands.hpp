// The five commands the dispatcher runs at once.
#pragma once

#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib {

void about(shell::Call& call, shell::AppHandle& app);
void quit_app(shell::Call& call, shell::AppHandle& app);
void stop_asking(shell::Call& call, shell::AppHandle& app);
void set_crash_reports(shell::Call& call, shell::AppHandle& app);
void set_start_at_login(shell::Call& call, shell::AppHandle& app);

}  // namespace tarnwick::desktop::lib
