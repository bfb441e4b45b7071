// The asynchronous runtime of both programs: one io_context on a few threads,
// a pool for blocking work, tasks spawned with a catch-all at their boundary,
// and waits that end with a Context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/async_fwd.hpp"
#include "base/context.hpp"
#include "base/pool.hpp"

namespace tarnwick::base::async {

namespace asio = boost::asio;

// The io_context, its threads and the pool for blocking work, whose threads
// come and go with the work.
class Runtime {
 public:
  explicit Runtime(int io_threads = 2, int blocking_threads = 4);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  Pool& pool() { return pool_; }
  // Runs the io_context on the calling thread (one fewer thread to keep for
  // a program whose main thread would only wait) until `done` answers true
  // after a handler, or `until` passes; what `done` answers last.
  bool run_here(
      const std::function<bool()>& done,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  void stop();
  // Lets every task end by itself (nothing else keeps the io_context running
  // any more), then stops and joins as stop() does. False when tasks or
  // blocking work still ran at `deadline`.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Pool pool_;
  std::vector<std::thread> threads_;
};

// Where an exception that escapes a task goes: the crash path. The default
// writes the text to standard error. After it returns the process aborts:
// a crash is reported, then proceeds.
using CrashHandler = std::function<void(std::string_view where, std::exception_ptr)>;
void set_crash_handler(CrashHandler handler);
[[noreturn]] void crash(std::string_view where, std::exception_ptr error);
// The text of an exception for reports and logs.
std::string describe(std::exception_ptr error);

// Starts `task` detached. An exception escaping it takes the crash path with
// `where`.
template <class T>
void spawn(Executor ex, Task<T> task, std::string where) {
  asio::co_spawn(ex, std::move(task), [where = std::move(where)](std::exception_ptr e, auto&&...) {
    if (e) crash(where, e);
  });
}
inline void spawn(Executor ex, Task<void> task, std::string where) {
  asio::co_spawn(ex, std::move(task), [where = std::move(where)](std::exception_ptr e) {
    if (e) crash(where, e);
  });
}

// Waits until `ctx` ends.
Task<void> wait_done(Context ctx);

// Sleeps for `d` unless `ctx` ends first; true when the whole time passed.
Task<bool> sleep_for(Context ctx, std::chrono::steady_clock::duration d);

// Runs `fn` on the pool and resumes with its result (or its exception) on the
// caller's executor. No coroutine lambda is involved: g++ 12 mishandles
// captured objects in those.
template <class F>
auto blocking(Pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        pool.post([&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Back to the awaiting coroutine's own executor.
          asio::dispatch(std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tarnwick::base::async
