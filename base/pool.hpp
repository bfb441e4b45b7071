// The pool for blocking work. Threads start when work arrives and leave after
// a while without any, so that an idle program keeps none of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::base::async {

// Threads that are started one by one and always joined: a thread that has
// ended is joined at the next start, and join_all() joins every one, so that
// none is left running (or tearing itself down) when its owner goes.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();  // join_all()
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `fn` on a new thread; throws std::system_error when there is none.
  void start(std::move_only_function<void()> fn);
  // Waits for every thread started so far. Never from one of them.
  void join_all();

 private:
  struct Member {
    std::thread thread;
    bool ended = false;  // under mu_: its work is done, only its end is left
  };
  std::list<Member> take_ended();  // under mu_
  std::mutex mu_;
  std::list<Member> members_;
};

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
  // The same, for at most until `deadline`; false when threads still run then
  // (they are joined by a later join()).
  bool join_until(std::chrono::steady_clock::time_point deadline);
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
    ThreadSet threads_of;
  };
  static void serve(std::shared_ptr<Shared> shared, std::chrono::steady_clock::duration linger);
  static void wake_all(Shared& shared);

  const std::size_t max_;
  const std::chrono::steady_clock::duration linger_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::base::async
