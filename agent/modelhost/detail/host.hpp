// What the model host's files share: a model's entry, the wait on its
// worker, and the test of a file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/modelhost/modelhost.hpp"
#include "base/context.hpp"

namespace tarnwick::modelhost {

namespace detail {

// Whether `path` is there, with its size and whether it is a folder.
bool exists(const std::string& path, std::int64_t* size = nullptr, bool* is_dir = nullptr);

}  // namespace detail

// Closes once; waits until closed.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed; });
  }
};

struct Host::Item {
  Spec spec;
  bool verified = false;
  std::string state, detail;
  std::int64_t done = 0;
  int port = 0;
  base::Context cancel = base::Context::background().with_cancel();
  std::shared_ptr<Finished> finished = std::make_shared<Finished>();
  bool removed = false;
};

}  // namespace tarnwick::modelhost
