#include "base/task_group.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "base/async.hpp"

namespace tarnwick::base::async {

TaskGroup::TaskGroup(const Context& parent)
    : ctx_(parent.with_cancel()), shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
  stop();
  join();
}

bool TaskGroup::start(std::string where, std::function<void(const Context&)> fn) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return false;
    ++shared_->running;
  }
  auto member = [shared = shared_, ctx = ctx_, where = std::move(where),
                 fn = std::move(fn)]() mutable {
    std::exception_ptr crashed;
    try {
      fn(ctx);
    } catch (...) {
      crashed = std::current_exception();
    }
    if (crashed) crash(where, crashed);
    // What the work held goes before join() can return.
    fn = nullptr;
    std::lock_guard lock(shared->mu);
    if (--shared->running == 0) shared->idle.notify_all();
  };
  try {
    shared_->threads.start(std::move(member));
  } catch (const std::system_error&) {
    std::lock_guard lock(shared_->mu);
    if (--shared_->running == 0) shared_->idle.notify_all();
    return false;
  }
  return true;
}

void TaskGroup::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
  }
  ctx_.cancel();
}

void TaskGroup::join() {
  std::unique_lock lock(shared_->mu);
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
  lock.unlock();
  shared_->threads.join_all();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

}  // namespace tarnwick::base::async
