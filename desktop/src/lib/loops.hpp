// The two background loops of the desktop application: the status loop keeps
// the agent in line with the working rules and the tray's status line current;
// the update loop looks for a new release once a day. Both run as tasks on the
// shared runtime until the application ends; each pass ends before the next
// one's wait begins, so passes never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/async_fwd.hpp"

namespace tarnwick::desktop::agent {
struct Agent;
}
namespace tarnwick::desktop::shell {
class States;
class TrayLine;
}  // namespace tarnwick::desktop::shell

namespace tarnwick::desktop::lib {

inline constexpr std::chrono::seconds kStatusEvery{5};
inline constexpr std::chrono::seconds kFirstUpdateCheck{30};
inline constexpr std::chrono::seconds kUpdateEvery{86400};

// Waits for the given time; false ends the loop. The product's sleep waits
// the whole time and answers true, or answers false at the application's end;
// tests inject their own.
using Sleep = std::function<base::async::Task<bool>(std::chrono::steady_clock::duration)>;
Sleep real_sleep();

// One refresh of this computer, with the agent, the tray's status line and the
// settings file's path.
using Refresh = std::function<base::async::Task<void>(agent::Agent& agent, shell::TrayLine& status,
                                                      const std::string& settings_path)>;

// One update check; whatever it finds, it keeps and shows itself.
using UpdateCheck = std::function<base::async::Task<void>()>;

// Until the application's end: unless "leaving" is set, one refresh (awaited), then 5 s. The
// states "leaving", "agent", "status line" and "settings file" are taken from
// `states` now and held by the task. An empty refresh does nothing.
base::async::Task<void> status_refresh_loop(shell::States& states, Refresh refresh,
                                            Sleep sleep = real_sleep());

// 30 s, then until the application's end: one check (awaited), then a day.
base::async::Task<void> update_check_loop(UpdateCheck check, Sleep sleep = real_sleep());

}  // namespace tarnwick::desktop::lib
