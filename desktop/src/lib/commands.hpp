// The commands' entry points: the five the dispatcher runs at once, and the
// tasks that take their parameters from the call and run a body.
#pragma once

#include "base/async.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib {

void about(shell::Call& call, shell::AppHandle& app);
void quit_app(shell::Call& call, shell::AppHandle& app);
void stop_asking(shell::Call& call, shell::AppHandle& app);
void set_crash_reports(shell::Call& call, shell::AppHandle& app);
void set_start_at_login(shell::Call& call, shell::AppHandle& app);

// The account commands. Each takes "session", then its page arguments, and
// runs its body on the shared runtime's blocking pool (the body waits on the
// service and the credential store).
base::async::Task<void> session_view(shell::Call call, shell::AppHandle& app);
base::async::Task<void> sign_in(shell::Call call, shell::AppHandle& app);
base::async::Task<void> sign_up(shell::Call call, shell::AppHandle& app);
base::async::Task<void> request_reset(shell::Call call, shell::AppHandle& app);
base::async::Task<void> sign_out(shell::Call call, shell::AppHandle& app);

}  // namespace tarnwick::desktop::lib
