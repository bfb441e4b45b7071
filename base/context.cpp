#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::base {

const Error& ErrCanceled() {
  static const auto* const err = new Error("context canceled");
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const auto* const err = new Error("context deadline exceeded");
  return *err;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;  // callback being run by end()
  std::thread::id running_thread;
  // Keeps the parent's registration for this child alive.
  Registration parent_link;

  void end(const Error& reason) {
    std::unique_lock lock(mu);
    if (err) return;
    err = reason;
    running_thread = std::this_thread::get_id();
    cv.notify_all();
    // One at a time under the lock's protection, so that a registration
    // dropped meanwhile is never called.
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running_id = first->first;
      auto fn = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    running_thread = {};
  }
};

namespace {

// One thread ends contexts at their deadlines.
class DeadlineService {
 public:
  static DeadlineService& get() {
    static auto* service = new DeadlineService();  // lives for the process
    return *service;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineService() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      if (state) {
        lock.unlock();
        state->end(ErrDeadlineExceeded());
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::with_cancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  child->parent_link = on_done([weak, parent = state_] {
    if (auto c = weak.lock()) {
      std::optional<Error> reason;
      {
        std::lock_guard lock(parent->mu);
        reason = parent->err;
      }
      c->end(reason ? *reason : ErrCanceled());
    }
  });
  return Context(child);
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context child = with_cancel();
  {
    std::lock_guard lock(child.state_->mu);
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    child.state_->end(ErrDeadlineExceeded());
  } else {
    DeadlineService::get().add(deadline, child.state_);
  }
  return child;
}

Context Context::with_timeout(Clock::duration timeout) const {
  return with_deadline(Clock::now() + timeout);
}

void Context::cancel() const { state_->end(ErrCanceled()); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Registration Context::on_done(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

bool Context::wait_for(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  std::unique_lock lock(state->mu);
  state->callbacks.erase(id_);
  // A callback already running elsewhere may still touch what it captured.
  if (state->running_thread != std::this_thread::get_id()) {
    const auto id = id_;
    state->cv.wait(lock, [&] { return state->running_id != id; });
  }
  id_ = 0;
}

}  // namespace tarnwick::base
