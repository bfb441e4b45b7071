// The agent's own error reports: one error or crash becomes one Sentry
// envelope, sent to the configured address with the device token removed,
// at most 20 per process. Reporting never fails its caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"

namespace tarnwick::report {

class Reporter {
 public:
  // The reporter for a DSN (https://KEY@HOST/PROJECT; plain http only to
  // 127.0.0.1 or localhost); nullptr for an empty DSN. Secrets of 7 bytes or
  // fewer are dropped from the list.
  static base::Result<std::shared_ptr<Reporter>> New(std::string_view dsn, std::string release,
                                                     std::map<std::string, std::string> tags,
                                                     std::vector<std::string> secrets);

  // Sends one event at level "error": "LABEL: error text", no stack.
  void Error(std::string_view label, const base::Error& err);
  // Sends one event at level "fatal" with the crash's text and the current
  // stack. The same exception is reported once, however many wrappers it
  // passes on its way out.
  void Crash(std::string_view label, std::exception_ptr crash);

  const std::string& Endpoint() const { return endpoint_; }

  // The private constructor's key; use New.
  struct Made;
  Reporter(const Made&, std::string endpoint, std::string key, std::string release,
           std::map<std::string, std::string> tags, std::vector<std::string> secrets);

 private:
  void send(std::string_view level, std::string_view label, std::string_view text,
            std::string_view stack);
  std::string scrub(std::string_view text) const;

  std::string endpoint_;
  std::string key_;
  std::string release_;
  std::map<std::string, std::string> tags_;
  std::vector<std::string> secrets_;
  base::http::Client client_;

  std::mutex mu_;
  int sent_ = 0;
  std::exception_ptr last_crash_;
};

// The stack of the calling thread, one frame a line.
std::string CurrentStack();

// `fn` made so that a crash (an exception) inside it is reported at level
// "fatal" under `label` and then goes on as the crash it was. A null reporter
// only passes the crash on.
template <class F>
auto Wrap(std::shared_ptr<Reporter> reporter, std::string label, F fn) {
  return [reporter = std::move(reporter), label = std::move(label),
          fn = std::move(fn)](auto&&... args) mutable -> decltype(auto) {
    try {
      return std::invoke(fn, std::forward<decltype(args)>(args)...);
    } catch (...) {
      if (reporter) reporter->Crash(label, std::current_exception());
      throw;
    }
  };
}

// The same for one task of the async runtime.
template <class T, class Ex>
boost::asio::awaitable<T, Ex> Guarded(std::shared_ptr<Reporter> reporter, std::string label,
                                      boost::asio::awaitable<T, Ex> task) {
  std::exception_ptr crash;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return;
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    crash = std::current_exception();
  }
  if (reporter) reporter->Crash(label, crash);
  std::rethrow_exception(crash);
}

// Wrap for a callback that gives a task: the task runs under Guarded. Its
// arguments are taken by value, as a task outlives the call that made it.
template <class F>
auto WrapTask(std::shared_ptr<Reporter> reporter, std::string label, F fn) {
  return [reporter = std::move(reporter), label = std::move(label),
          fn = std::move(fn)](auto... args) mutable {
    auto task = [&] {
      try {
        return std::invoke(fn, std::move(args)...);
      } catch (...) {
        if (reporter) reporter->Crash(label, std::current_exception());
        throw;
      }
    }();
    return Guarded(reporter, label, std::move(task));
  };
}

}  // namespace tarnwick::report
