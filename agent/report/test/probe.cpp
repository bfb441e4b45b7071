// Sends reports through the agent's reporter, for checking our envelopes
// against an error-tracking service's parser:
//   tarnwick-report-probe DSN SECRET error LABEL TEXT   one "error" event
//   tarnwick-report-probe DSN SECRET flood N            N "error" events
//   tarnwick-report-probe DSN SECRET crash LABEL TEXT   a crash in a wrapped task
//   tarnwick-report-probe DSN SECRET crash-call LABEL TEXT   ... in a wrapped call
// The reporter carries the tag "device_id" "dev-probe" and SECRET as its one
// secret. A crash ends the program the way it ends the agent.
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

#include "agent/report/report.hpp"
#include "base/async.hpp"

namespace {

using tarnwick::base::async::Task;

Task<void> failing_task(std::string text) {
  co_await tarnwick::base::async::sleep_for(tarnwick::base::Context::background(),
                                            std::chrono::milliseconds(1));
  throw std::runtime_error(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: tarnwick-report-probe DSN SECRET MODE ARGS...\n");
    return 2;
  }
  const std::string mode = argv[3];
  auto made =
      tarnwick::report::Reporter::New(argv[1], "0.7.0", {{"device_id", "dev-probe"}}, {argv[2]});
  if (!made) {
    std::fprintf(stderr, "tarnwick-report-probe: %s\n", made.error().message().c_str());
    return 1;
  }
  auto reporter = *made;
  if (mode == "error" && argc == 6) {
    if (reporter) reporter->Error(argv[4], tarnwick::base::Error(argv[5]));
    return 0;
  }
  if (mode == "flood") {
    const int n = std::stoi(argv[4]);
    for (int i = 0; i < n; ++i) {
      if (reporter) reporter->Error("flood", tarnwick::base::Error("report " + std::to_string(i)));
    }
    return 0;
  }
  if (mode == "crash" && argc == 6) {
    // As the agent wires it: the runtime's crash path reports too, but a crash
    // a wrapper has reported already is not sent twice.
    tarnwick::base::async::set_crash_handler(
        [reporter](std::string_view where, std::exception_ptr e) {
          if (reporter) reporter->Crash(where, e);
        });
    tarnwick::base::async::Runtime runtime(1, 1);
    tarnwick::base::async::spawn(
        runtime.executor(), tarnwick::report::Guarded(reporter, argv[4], failing_task(argv[5])),
        "connect");
    std::promise<void>().get_future().wait();  // the crash ends the process
  }
  if (mode == "crash-call" && argc == 6) {
    auto wrapped = tarnwick::report::Wrap(reporter, argv[4],
                                          [&](int) -> int { throw std::runtime_error(argv[5]); });
    return wrapped(1);
  }
  std::fprintf(stderr, "tarnwick-report-probe: unknown mode %s\n", mode.c_str());
  return 2;
}
