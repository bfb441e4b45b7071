#include "desktop/src/lib/states.hpp"

#include <vector>

namespace tarnwick::desktop::lib {

Asking::Id Asking::listen(std::function<void()> on_wake) {
  std::lock_guard lock(mu_);
  const Id id = next_++;
  listeners_.emplace(id, std::move(on_wake));
  return id;
}

void Asking::forget(Id id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void Asking::wake_all() {
  std::map<Id, std::function<void()>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(listeners_);
  }
  for (auto& [id, fn] : woken) fn();
}

}  // namespace tarnwick::desktop::lib
