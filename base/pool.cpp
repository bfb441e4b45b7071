#include "base/pool.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace tarnwick::base::async {

ThreadSet::~ThreadSet() { join_all(); }

std::list<ThreadSet::Member> ThreadSet::take_ended() {
  std::list<Member> out;
  for (auto it = members_.begin(); it != members_.end();) {
    const auto next = std::next(it);
    if (it->ended) out.splice(out.end(), members_, it);
    it = next;
  }
  return out;
}

void ThreadSet::start(std::move_only_function<void()> fn) {
  std::list<Member> ended;
  {
    std::lock_guard lock(mu_);
    ended = take_ended();
    Member* member = &members_.emplace_back();
    try {
      member->thread = std::thread([this, member, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what the work held goes before the thread counts as ended
        std::lock_guard lock(mu_);
        member->ended = true;
      });
    } catch (...) {
      members_.pop_back();
      for (auto& m : ended) m.thread.join();
      throw;
    }
  }
  for (auto& m : ended) m.thread.join();
}

void ThreadSet::join_all() {
  std::list<Member> all;
  {
    std::lock_guard lock(mu_);
    all.swap(members_);
  }
  // A list keeps its nodes where they are: a thread still ending marks its
  // own member here.
  for (auto it = all.begin(); it != all.end();) {
    const auto next = std::next(it);
    if (it->thread.get_id() == std::this_thread::get_id()) {
      // Asked from one of the set's own threads, which cannot wait for
      // itself: it stays, and is joined after it has ended.
      std::lock_guard lock(mu_);
      members_.splice(members_.end(), all, it);
    } else if (it->thread.joinable()) {
      it->thread.join();
    }
    it = next;
  }
}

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
    shared_->threads_of.start([shared = shared_, linger = linger_] { serve(shared, linger); });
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

void Pool::join() { (void)join_until(std::chrono::steady_clock::time_point::max()); }

bool Pool::join_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(shared_->mu);
    ++shared_->joining;
    wake_all(*shared_);
    const auto gone = [&] { return shared_->threads == 0; };
    const bool all_gone = deadline == std::chrono::steady_clock::time_point::max()
                              ? (shared_->gone.wait(lock, gone), true)
                              : shared_->gone.wait_until(lock, deadline, gone);
    --shared_->joining;
    if (!all_gone) return false;
  }
  // Every thread has left its loop; what is left of each is its own end.
  shared_->threads_of.join_all();
  return true;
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
