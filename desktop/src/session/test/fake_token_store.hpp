// A token store in memory for tests, with switches that make each operation
// fail the way an unreachable or refusing credential store does.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::session {

class FakeTokenStore final : public TokenStore {
 public:
  struct State {
    std::optional<std::string> token;
    bool fail_read = false;
    bool fail_write = false;
    bool fail_remove = false;
    int reads = 0;
    int writes = 0;
    int removes = 0;
  };

  explicit FakeTokenStore(std::optional<std::string> token = std::nullopt) {
    state_.token = std::move(token);
  }

  base::Result<std::optional<std::string>> read() override {
    std::lock_guard lock(mu_);
    ++state_.reads;
    if (state_.fail_read) return base::fail("org.freedesktop.secrets is not there");
    return state_.token;
  }
  base::Status write(std::string_view token) override {
    std::lock_guard lock(mu_);
    ++state_.writes;
    if (state_.fail_write) return base::fail("the collection is locked");
    state_.token = std::string(token);
    return {};
  }
  base::Status remove() override {
    std::lock_guard lock(mu_);
    ++state_.removes;
    if (state_.fail_remove) return base::fail("the collection is locked");
    state_.token.reset();
    return {};
  }

  State state() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  template <class Fn>
  void change(Fn fn) {
    std::lock_guard lock(mu_);
    fn(state_);
  }

 private:
  mutable std::mutex mu_;
  State state_;
};

}  // namespace tarnwick::desktop::session
