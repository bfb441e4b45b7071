#include "base/async.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

namespace tarnwick::base::async {

Runtime::Runtime(int io_threads, int blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(static_cast<std::size_t>(blocking_threads)) {
  for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

bool Runtime::run_here(const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point until) {
  const bool forever = until == std::chrono::steady_clock::time_point::max();
  while (!done() && (forever || std::chrono::steady_clock::now() < until)) {
    const std::size_t ran = forever ? io_.run_one() : io_.run_one_until(until);
    if (ran == 0 && io_.stopped()) break;
  }
  return done();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  pool_.stop();
  pool_.join();
}

bool Runtime::drain(std::chrono::steady_clock::time_point deadline) {
  work_.reset();
  // A spawned task keeps the io_context at work until it has ended.
  if (threads_.empty()) {
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
  } else {
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool drained = io_.stopped();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  pool_.stop();
  drained = pool_.join_until(deadline) && drained;
  return drained;
}

namespace {

std::mutex crash_mu;
CrashHandler& handler_slot() {
  static CrashHandler handler;
  return handler;
}

}  // namespace

void set_crash_handler(CrashHandler handler) {
  std::lock_guard lock(crash_mu);
  handler_slot() = std::move(handler);
}

std::string describe(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
  return "no exception";
}

void crash(std::string_view where, std::exception_ptr error) {
  CrashHandler handler;
  {
    std::lock_guard lock(crash_mu);
    handler = handler_slot();
  }
  if (handler) {
    handler(where, error);
  } else {
    std::cerr << "crash in " << where << ": " << describe(error) << std::endl;
  }
  std::abort();
}

namespace {

// A timer that the context's end cancels, from whatever thread ends it.
struct CancellableTimer {
  explicit CancellableTimer(Executor ex) : timer(ex) {}
  asio::steady_timer timer;
};

Task<bool> wait_with_context(Context ctx, std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<CancellableTimer>(ex);
  t->timer.expires_at(until);
  auto reg = ctx.on_done([t, ex] { asio::post(ex, [t] { t->timer.cancel(); }); });
  boost::system::error_code ec;
  if (!ctx.done()) co_await t->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  reg.reset();
  co_return !ctx.done() && !ec;
}

}  // namespace

Task<void> wait_done(Context ctx) {
  while (!ctx.done()) {
    co_await wait_with_context(ctx, std::chrono::steady_clock::now() + std::chrono::hours(24));
  }
}

Task<bool> sleep_for(Context ctx, std::chrono::steady_clock::duration d) {
  co_return co_await wait_with_context(ctx, std::chrono::steady_clock::now() + d);
}

}  // namespace tarnwick::base::async
