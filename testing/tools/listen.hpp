// Serving a bound httplib server on a thread of its own.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tarnwick::testing {

// Starts `server`, already bound, on `thread` and returns once it accepts
// (true) or once it has given up (false). httplib's stop() does nothing
// before the listener runs, so a stop() that came first would leave the join
// after it waiting forever.
inline bool listen_in_thread(httplib::Server& server, std::thread& thread) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  // httplib tells only through is_running() that it is up.
  while (!server.is_running()) {
    if (*ended) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnwick::testing
