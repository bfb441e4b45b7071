// Side work on threads of its own (a workload, a job, a model call, an upload)
// that must not hold a pool thread for minutes, yet must not outlive its owner:
// stop() ends the group's context and join() waits for every member, so a
// Run that owns a group returns only after its side work has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/pool.hpp"

namespace tarnwick::base::async {

class TaskGroup {
 public:
  // Members see a context that ends with `parent` or with stop().
  explicit TaskGroup(const Context& parent = Context::background());
  ~TaskGroup();  // stop() and join()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread with the group's context. An exception escaping
  // it is a bug and takes the crash path with `where`. False, and `fn` not
  // run, once the group is stopped or when no thread can be had.
  bool start(std::string where, std::function<void(const Context&)> fn);

  // Ends the group's context; members still running are asked to stop.
  void stop();
  // Waits until no member runs and every member's thread has ended.
  void join();
  std::size_t running() const;
  const Context& context() const { return ctx_; }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
    bool stopped = false;
    ThreadSet threads;
  };
  Context ctx_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::base::async
