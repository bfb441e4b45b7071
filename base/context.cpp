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
  // The deadline's place in the queue, under the queue's own lock.
  std::multimap<Clock::time_point, State*>::iterator entry{};
  bool queued = false;
  bool timed = false;  // under mu: a deadline was asked for

  ~State();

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
    const bool leave = timed;
    lock.unlock();
    if (leave) leave_queue();
  }

  // An ended context no longer needs its deadline: its block is freed as
  // soon as its last holder lets go, not when the deadline would have passed.
  void leave_queue();
};

namespace {

// One thread ends contexts at their deadlines.
class DeadlineService {
 public:
  static DeadlineService& get() {
    static auto* service = new DeadlineService();  // lives for the process
    return *service;
  }

  void add(Context::Clock::time_point when, Context::State* state) {
    {
      std::lock_guard lock(mu_);
      state->entry = queue_.emplace(when, state);
      state->queued = true;
    }
    cv_.notify_one();
  }

  void remove(Context::State* state) {
    std::lock_guard lock(mu_);
    if (!state->queued) return;
    queue_.erase(state->entry);
    state->queued = false;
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
      // A copy: the entry may leave the queue while this waits.
      if (const auto when = first->first; Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // A state in the queue is alive: it leaves the queue, under this
      // lock, before it is freed. One whose last holder is gone is not ended.
      Context::State* due = first->second;
      auto state = due->weak_from_this().lock();
      queue_.erase(first);
      due->queued = false;
      if (state) {
        lock.unlock();
        state->end(ErrDeadlineExceeded());
        // Maybe the last holder: its end takes this lock.
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Context::State*> queue_;
};

}  // namespace

Context::State::~State() {
  if (timed) DeadlineService::get().remove(this);
}

void Context::State::leave_queue() { DeadlineService::get().remove(this); }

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
    child.state_->timed = true;
  }
  if (Clock::now() >= deadline) {
    child.state_->end(ErrDeadlineExceeded());
    return child;
  }
  DeadlineService::get().add(deadline, child.state_.get());
  // Ended by its parent meanwhile, before it was queued: out again.
  if (child.done()) child.state_->leave_queue();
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
