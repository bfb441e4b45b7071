// The managed states the start-up makes before the application exists, and the
// ones the shell's own commands take from the setup step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "desktop/src/shell/tray.hpp"
#include "desktop/src/update/check.hpp"

namespace tarnwick::desktop::lib {

// "asking": a wake-all notifier. Waking reaches every listener registered at
// that moment and is not remembered for listeners that come later. A listener
// may point at its owner's locals: `forget` returns only once no call of it runs
// any more, so the owner may end right after it.
class Asking {
 public:
  using Id = std::uint64_t;
  Id listen(std::function<void()> on_wake);
  void forget(Id id);
  void wake_all();

 private:
  void ran(Id id);

  std::mutex mu_;
  std::condition_variable ended_;
  Id next_ = 1;
  std::map<Id, std::function<void()>> listeners_;
  // Listeners being called now, with the thread that calls each.
  std::map<Id, std::thread::id> running_;
};

// "leaving": the application is being uninstalled or updated.
struct Leaving {
  std::atomic<bool> set{false};
};

// The update found by the last successful check, if any. The lock is held
// only while the update is replaced or copied.
struct Pending {
  std::mutex mu;
  std::optional<update::Found> update;
};

// The tray menu's status line, which the refresh of this computer sets.
struct StatusLine {
  std::shared_ptr<shell::TrayLine> item;
};

// The tray menu's updates line, which the update check sets.
struct UpdateLine {
  std::shared_ptr<shell::TrayLine> item;
};

}  // namespace tarnwick::desktop::lib
