// Test helper: a program in a process group of its own, its standard output
// read line by line, killed with its group when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

// Waits for `f` to hold, up to a generous limit (start-up under the
// sanitizers is slow); this bounds a hang, it measures nothing.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const EnvChanges& changes) {
    base::ChildSpec spec{argv, environment_with(changes)};
    spec.in = base::Stream::inherit;
    spec.out = base::Stream::pipe;
    auto started = base::Child::start(spec);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    if (started) {
      pid_ = started->pid();
      child_ = std::move(*started);
    }
  }
  // Still the child's id (and its group's) after it has been reaped.
  pid_t pid() const { return pid_; }

  // The next line that starts with `prefix`, without the prefix.
  std::optional<std::string> line(const std::string& prefix,
                                  std::chrono::milliseconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !child_) return std::nullopt;
      pollfd p{child_->out().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(child_->out().get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool running() {
    if (status_ || !child_) return false;
    if (child_->wait_ended(0ms)) {
      status_ = child_->reap().status();
      return false;
    }
    return true;
  }
  // The exit status, once the program has ended by itself.
  std::optional<int> ended(std::chrono::milliseconds limit = 60s) {
    eventually([&] { return !running(); }, limit);
    return status_;
  }
  void terminate() {
    if (running()) child_->signal(SIGTERM);
    ended();
  }

 private:
  // Killed with its group and reaped when the test is done.
  std::optional<base::Child> child_;
  pid_t pid_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace tarnwick::testing
