#include "desktop/src/lib/states.hpp"

namespace tarnwick::desktop::lib {

Asking::Id Asking::listen(std::function<void()> on_wake) {
  std::lock_guard lock(mu_);
  const Id id = next_++;
  listeners_.emplace(id, std::move(on_wake));
  return id;
}

void Asking::forget(Id id) {
  std::unique_lock lock(mu_);
  listeners_.erase(id);
  // A listener that forgets itself from within its own call cannot wait for it.
  ended_.wait(lock, [&] {
    const auto it = running_.find(id);
    return it == running_.end() || it->second == std::this_thread::get_id();
  });
}

void Asking::ran(Id id) {
  {
    std::lock_guard lock(mu_);
    running_.erase(id);
  }
  ended_.notify_all();
}

void Asking::wake_all() {
  std::map<Id, std::function<void()>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(listeners_);
    for (const auto& [id, fn] : woken) running_.emplace(id, std::this_thread::get_id());
  }
  // A call that throws must not leave the ones after it marked as running.
  struct Left {
    Asking& asking;
    std::map<Id, std::function<void()>>& woken;
    ~Left() {
      for (const auto& [id, fn] : woken) asking.ran(id);
    }
  } left{*this, woken};
  while (!woken.empty()) {
    auto first = woken.extract(woken.begin());
    struct Ran {
      Asking& asking;
      Id id;
      ~Ran() { asking.ran(id); }
    } ran{*this, first.key()};
    first.mapped()();
  }
}

}  // namespace tarnwick::desktop::lib
