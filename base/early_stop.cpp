#include "base/early_stop.hpp"

#include <signal.h>

#include <atomic>

namespace tarnwick::base {

namespace {

std::atomic<bool> stop_asked{false};
extern "C" void ask_stop(int) { stop_asked.store(true); }

}  // namespace

void catch_stop_early() {
  static constexpr int stops[] = {SIGINT, SIGTERM};
  catch_stop_early(stops);
}

void catch_stop_early(std::span<const int> signals) {
  struct sigaction sa {};
  sa.sa_handler = ask_stop;
  sigemptyset(&sa.sa_mask);
  for (const int sig : signals) ::sigaction(sig, &sa, nullptr);
}

bool stop_was_asked() { return stop_asked.load(); }

}  // namespace tarnwick::base
