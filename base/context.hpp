// A cancellable context with an optional deadline, after Go's context package:
// cancelling a context cancels every context derived from it, and every wait in
// the programs takes one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace tarnwick::base {

// The two reasons a context ends; their texts reach logs and the service.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  class Registration;

  // The root context: never ends.
  static Context background();

  // A child that ends when cancel() is called on it or when this one ends.
  Context with_cancel() const;
  // A child that also ends at the deadline (or this one's, if earlier).
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Clock::duration timeout) const;

  // Ends this context and its children with ErrCanceled (no-op once ended).
  void cancel() const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended; nullopt before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Calls `fn` once when the context ends, on the thread that ends it (at once,
  // on this thread, if it has ended already). Keep the registration alive as
  // long as the callback may run; destroying it unregisters the callback and
  // waits for a call already running on another thread.
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool wait_for(Clock::duration timeout) const;
  // Blocks until the context ends.
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void reset();

 private:
  friend class Context;
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace tarnwick::base
