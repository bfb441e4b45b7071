#include "base/early_stop.hpp"

#include <signal.h>

#include <atomic>

namespace tarnwick::base {

namespace {

std::atomic<bool> stop_asked{false};
extern "C" void ask_stop(int) { stop_asked.store(true); }

}  // namespace

void catch_stop_early() {
  struct sigaction sa {};
  sa.sa_handler = ask_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool stop_was_asked() { return stop_asked.load(); }

}  // namespace tarnwick::base
