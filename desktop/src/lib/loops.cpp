#include "desktop/src/lib/loops.hpp"

#include <memory>

#include "base/async.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/report/panic.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib {

namespace {

struct StatusParts {
  std::shared_ptr<Leaving> leaving;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<StatusLine> status;
  std::shared_ptr<pairing::SettingsFile> settings;
};

template <class T>
std::shared_ptr<T> needed(shell::States& states, const char* name) {
  auto state = states.get<T>();
  if (!state) report::panic(std::string("the status loop started without the state ") + name);
  return state;
}

// The loops keep their awaits out of conditions: g++ 12 miscompiles
// `if (!co_await ...)` in a coroutine into a trap.
base::async::Task<void> run_status_loop(StatusParts parts, Refresh refresh, Sleep sleep) {
  bool more = true;
  while (more) {
    // While leaving, the agent that an uninstall or update stopped stays stopped.
    if (refresh && !parts.leaving->set.load()) {
      co_await refresh(*parts.agent, *parts.status->item, parts.settings->path);
    }
    more = co_await sleep(kStatusEvery);
  }
}

}  // namespace

Sleep real_sleep() {
  // The application's end ends the wait, and with it the loop.
  return [](std::chrono::steady_clock::duration d) {
    return base::async::sleep_for(page::call_context(), d);
  };
}

base::async::Task<void> status_refresh_loop(shell::States& states, Refresh refresh, Sleep sleep) {
  StatusParts parts{needed<Leaving>(states, "leaving"), needed<agent::Agent>(states, "agent"),
                    needed<StatusLine>(states, "status line"),
                    needed<pairing::SettingsFile>(states, "settings file")};
  if (!parts.status->item) report::panic("the status loop started without a status line");
  return run_status_loop(std::move(parts), std::move(refresh), std::move(sleep));
}

base::async::Task<void> update_check_loop(UpdateCheck check, Sleep sleep) {
  bool more = co_await sleep(kFirstUpdateCheck);
  while (more) {
    if (check) co_await check();
    more = co_await sleep(kUpdateEvery);
  }
}

}  // namespace tarnwick::desktop::lib
