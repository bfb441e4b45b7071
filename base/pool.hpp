// The pool for blocking work. Threads start when work arrives and leave after
// a while without any, so that an idle program keeps none of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::base::async {

class Pool {
 public:
  explicit Pool(std::size_t max_threads,
                std::chrono::steady_clock::duration linger = std::chrono::seconds(5));
  ~Pool();  // stop() and join()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `fn`; it runs on a waiting thread, else on a new one while fewer
  // than max_threads run. Ignored once stopped.
  void post(std::move_only_function<void()> fn);
  // Drops the work not yet begun; threads leave once their current work ends.
  void stop();
  // Waits until the queued work is done and every thread has left.
  void join();
  // Threads alive now.
  std::size_t threads() const;

 private:
  // A thread waiting for work. The one that waited least is woken first, so
  // that work arriving now and then keeps one thread rather than all of them.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };
  struct Shared {
    std::mutex mu;
    std::vector<Idle*> idle;  // the last to wait at the back
    std::condition_variable gone;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads = 0;
    bool stopped = false;
    int joining = 0;  // threads leave as soon as the queue is empty
  };
  static void serve(std::shared_ptr<Shared> shared, std::chrono::steady_clock::duration linger);
  static void wake_all(Shared& shared);

  const std::size_t max_;
  const std::chrono::steady_clock::duration linger_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::base::async
