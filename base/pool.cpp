#include "base/pool.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace tarnwick::base::async {

Pool::Pool(std::size_t max_threads, std::chrono::steady_clock::duration linger)
    : max_(max_threads == 0 ? 1 : max_threads),
      linger_(linger),
      shared_(std::make_shared<Shared>()) {}

Pool::~Pool() {
  stop();
  join();
}

void Pool::post(std::move_only_function<void()> fn) {
  std::unique_lock lock(shared_->mu);
  if (shared_->stopped) return;
  shared_->queue.push_back(std::move(fn));
  // Each woken thread takes one piece of the queue; with none waiting, the
  // work needs another thread.
  if (!shared_->idle.empty()) {
    Idle* last = shared_->idle.back();
    shared_->idle.pop_back();
    last->woken = true;
    last->cv.notify_one();
    return;
  }
  if (shared_->threads >= max_) return;  // a busy thread takes it next
  ++shared_->threads;
  try {
    std::thread(serve, shared_, linger_).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work waits for a running one, or runs here
    // when there is none, so that it is never lost.
    if (--shared_->threads == 0) {
      auto first = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      lock.unlock();
      first();
    }
  }
}

void Pool::serve(std::shared_ptr<Shared> shared, std::chrono::steady_clock::duration linger) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    if (shared->stopped) break;
    if (shared->queue.empty()) {
      if (shared->joining > 0) break;
      Idle me;
      shared->idle.push_back(&me);
      const bool woken = me.cv.wait_for(
          lock, linger, [&] { return me.woken || shared->stopped || shared->joining > 0; });
      if (!me.woken) std::erase(shared->idle, &me);
      if (!woken) break;  // idle long enough
      continue;
    }
    auto fn = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // what the work held goes before the thread counts as free
    lock.lock();
  }
  if (--shared->threads == 0) shared->gone.notify_all();
}

void Pool::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    dropped.swap(shared_->queue);
    wake_all(*shared_);
  }
  // Destroyed outside the lock: a dropped handler may own a coroutine frame.
}

void Pool::join() {
  std::unique_lock lock(shared_->mu);
  ++shared_->joining;
  wake_all(*shared_);
  shared_->gone.wait(lock, [&] { return shared_->threads == 0; });
  --shared_->joining;
}

// Under the lock: every waiting thread looks again (it leaves the list itself).
void Pool::wake_all(Shared& shared) {
  for (Idle* idle : shared.idle) idle->cv.notify_one();
}

std::size_t Pool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

}  // namespace tarnwick::base::async
