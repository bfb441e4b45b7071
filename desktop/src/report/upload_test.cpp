// Reports posted to a loopback endpoint, and the crash path ending real
// processes.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/async.hpp"
#include "desktop/src/report/panic.hpp"
#include "desktop/src/report/report.hpp"
#include "testing/tools/listen.hpp"

namespace tarnwick::desktop::report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Where a panic in these tests is raised: its report names this line.
constexpr std::uint32_t kPanicLine = __LINE__ + 1;
[[noreturn]] void panic_here(std::string_view message) { panic(message); }
const std::string kPanicWhere = fmt::format("report/upload_test.cpp:{}", kPanicLine);

struct Received {
  std::string path, content_type, auth, body;
  bool user_agent = false;
};

// The pieces of one envelope, checked on the way.
struct Envelope {
  json header, item, event;
  std::string event_text;
};

Envelope split(const std::string& body) {
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos) << body;
  Envelope e;
  e.header = json::parse(body.substr(0, first));
  e.item = json::parse(body.substr(first + 1, second - first - 1));
  e.event_text = body.substr(second + 1);
  e.event = json::parse(e.event_text);
  EXPECT_EQ(e.item["length"], e.event_text.size());
  return e;
}

// An error-report endpoint on loopback that records every post. With `hold`
// set it keeps each answer back until released.
class Endpoint {
 public:
  Endpoint() {
    server_.Post(R"(/api/(.+)/envelope/)", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
      std::unique_lock lock(mu_);
      got_.push_back({req.path, req.get_header_value("Content-Type"),
                      req.get_header_value("X-Sentry-Auth"), req.body,
                      req.has_header("User-Agent")});
      if (echo_) {
        const auto e = split(req.body);
        fmt::print(stderr, "envelope {} {} where={} formatted={}\n", got_.size(),
                   e.event["level"].get<std::string>(), e.event["tags"]["where"].get<std::string>(),
                   e.event["message"]["formatted"].get<std::string>());
        std::fflush(stderr);
      }
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [&] { return !hold_; });
      ++answered_;
      res.status = status_;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_TRUE(::tarnwick::testing::listen_in_thread(server_, thread_));
  }
  ~Endpoint() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string dsn() const { return fmt::format("http://public-key@127.0.0.1:{}/42", port_); }
  void answer_with(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void echo_to_stderr() {
    std::lock_guard lock(mu_);
    echo_ = true;
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Answers given so far; a held answer counts once it is given.
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Waits (boundedly) until `n` posts have arrived.
  std::vector<Received> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Received> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  int status_ = 200;
  bool hold_ = false;
  bool echo_ = false;
  int answered_ = 0;
};

class Upload : public ::testing::Test {
 protected:
  std::shared_ptr<CrashReporter> reporter(ReportOptions options = {}, bool enabled = true) {
    auto r = make_reporter(endpoint.dsn(), "0.2.0", {"/home/ana"}, enabled, std::move(options));
    EXPECT_NE(r, nullptr);
    return r;
  }

  Endpoint endpoint;
};

TEST_F(Upload, PostsOneScrubbedEnvelope) {
  auto r = reporter();
  report_capture(*r, Level::error, "lib/refresh.cpp:12",
                 "open /home/ana/x failed for ana@example.com with Bearer abc");
  const auto got = endpoint.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/42/envelope/");
  EXPECT_EQ(got[0].content_type, "application/x-sentry-envelope");
  EXPECT_EQ(got[0].auth,
            "Sentry sentry_version=7, sentry_client=tarnwick-desktop/0.2.0, sentry_key=public-key");
  EXPECT_FALSE(got[0].user_agent);

  const auto e = split(got[0].body);
  EXPECT_EQ(e.header, (json{{"event_id", e.event["event_id"]}}));
  EXPECT_EQ(e.item["type"], "event");
  const std::string id = e.event["event_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id.substr(0, 16), id.substr(16));
  EXPECT_GT(e.event["timestamp"].get<std::uint64_t>(), 1'600'000'000u);
  EXPECT_EQ(e.event["level"], "error");
  EXPECT_EQ(e.event["message"]["formatted"],
            "lib/refresh.cpp:12: open [private] failed for [email] with [token] [token]");
  EXPECT_EQ(e.event["tags"],
            (json{{"os", "linux"}, {"arch", "x86_64"}, {"where", "lib/refresh.cpp:12"}}));
  // Compact, with every object's keys in ascending order.
  EXPECT_EQ(e.event.dump(), e.event_text);
  EXPECT_EQ(r->seen(), (std::vector<std::string>{
                           "error lib/refresh.cpp:12 open [private] failed for [email] with "
                           "[token] [token]"}));
  EXPECT_EQ(r->sent(), 1u);
}

TEST_F(Upload, SameReportIsSentOnce) {
  auto r = reporter();
  report_capture(*r, Level::error, "agent", "login ana@example.com token twd_1");
  report_capture(*r, Level::error, "agent", "login bo@example.org token TWD_2");
  report_capture(*r, Level::fatal, "agent", "login ana@example.com token twd_1");
  // Each scrubbed on its own: "bearer" at the end of the place spares the text.
  report_capture(*r, Level::error, "x bearer", "value");
  const auto got = endpoint.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(split(got[0].body).event["level"], "error");
  EXPECT_EQ(split(got[1].body).event["level"], "fatal");
  EXPECT_EQ(split(got[2].body).event["message"]["formatted"], "x [token]: value");
  EXPECT_EQ(r->sent(), 3u);
}

TEST_F(Upload, AtMostTwentyReportsARun) {
  auto r = reporter();
  for (int i = 0; i < 25; ++i) report_capture(*r, Level::error, "loop", fmt::format("case {}", i));
  const auto got = endpoint.got();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(split(got[19].body).event["message"]["formatted"], "loop: case 19");
  EXPECT_EQ(r->sent(), 25u);
  EXPECT_EQ(r->seen().size(), 25u);
  report_capture(*r, Level::error, "loop", "case 3");
  EXPECT_EQ(r->sent(), 25u);
}

TEST_F(Upload, SwitchedOffRecordsNothing) {
  auto r = reporter({}, false);
  report_capture(*r, Level::error, "agent", "down");
  EXPECT_TRUE(endpoint.got().empty());
  EXPECT_TRUE(r->seen().empty());
  EXPECT_EQ(r->sent(), 0u);
  r->set_enabled(true);
  report_capture(*r, Level::error, "agent", "down");
  EXPECT_EQ(endpoint.got().size(), 1u);
}

TEST_F(Upload, FailedUploadsStillCount) {
  endpoint.answer_with(500);
  auto r = reporter();
  report_capture(*r, Level::error, "agent", "down");
  report_capture(*r, Level::error, "agent", "down");
  EXPECT_EQ(endpoint.got().size(), 1u);
  EXPECT_EQ(r->sent(), 1u);

  // Nobody listening: a port that was bound and let go.
  int port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto gone = make_reporter(fmt::format("http://k@127.0.0.1:{}/1", port), "0.2.0", {}, true);
  report_capture(*gone, Level::error, "agent", "down");
  EXPECT_EQ(gone->sent(), 1u);
}

TEST_F(Upload, GivesUpAtTheLimit) {
  endpoint.hold();
  auto r = reporter(ReportOptions{.upload_limit = 200ms});
  report_capture(*r, Level::error, "agent", "slow");
  // The capture came back while the endpoint still kept its answer.
  EXPECT_EQ(endpoint.answered(), 0);
  EXPECT_EQ(endpoint.got().size(), 1u);
  endpoint.release();
}

TEST_F(Upload, ClockBefore1970) {
  auto r =
      reporter(ReportOptions{.clock = [] { return std::chrono::system_clock::time_point{} - 1h; }});
  report_capture(*r, Level::error, "agent", "old clock");
  const auto got = endpoint.got();
  ASSERT_EQ(got.size(), 1u);
  const auto e = split(got[0].body);
  EXPECT_EQ(e.event["timestamp"], 0);
  EXPECT_EQ(e.event["event_id"].get<std::string>().size(), 32u);
}

TEST_F(Upload, InvalidAndLongTextsAreSent) {
  auto r = reporter();
  report_capture(*r, Level::error, "agent", "bad \xff\xc3 bytes");
  report_capture(*r, Level::error, std::string(5000, 'w'), "ünïcode " + std::string(5000, 'x'));
  const auto got = endpoint.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(split(got[0].body).event["message"]["formatted"], "agent: bad \uFFFD\uFFFD bytes");
  const auto e = split(got[1].body);
  EXPECT_EQ(e.event["tags"]["where"], std::string(4000, 'w'));
  EXPECT_EQ(e.event["message"]["formatted"],
            std::string(4000, 'w') + ": ünïcode " + std::string(3992, 'x'));
  EXPECT_GT(e.event_text.size(), 8000u);
}

TEST_F(Upload, AgentTroubleDoesNotWait) {
  endpoint.hold();
  auto r = reporter();
  report_error_detached(r, "agent", "the agent keeps stopping, or could not be started");
  // Returned before any answer was given.
  EXPECT_EQ(endpoint.answered(), 0);
  ASSERT_EQ(endpoint.wait_for(1).size(), 1u);
  endpoint.release();
  const auto e = split(endpoint.got()[0].body);
  EXPECT_EQ(e.event["level"], "error");
  EXPECT_EQ(e.event["message"]["formatted"],
            "agent: the agent keeps stopping, or could not be started");

  // Two at once: only one is sent.
  auto fresh = reporter();
  std::thread a(report_error_thread, fresh, "agent", "again");
  std::thread b(report_error_thread, fresh, "agent", "again");
  a.join();
  b.join();
  EXPECT_EQ(endpoint.got().size(), 2u);
  EXPECT_EQ(fresh->sent(), 1u);
}

TEST_F(Upload, PanicHookReportsThenCallsThePreviousHook) {
  auto r = reporter();
  std::size_t posts_seen_by_previous = 0;
  const PanicHook previous = [&](const PanicInfo&) {
    posts_seen_by_previous = endpoint.got().size();
  };
  report_panic_hook(
      *r, previous,
      PanicInfo{
          std::nullopt, PanicLocation{"C:\\src\\tarnwick\\desktop\\src\\lib\\setup.cpp", 41}, {}});
  EXPECT_EQ(posts_seen_by_previous, 1u);
  const auto e = split(endpoint.got()[0].body);
  EXPECT_EQ(e.event["level"], "fatal");
  EXPECT_EQ(e.event["message"]["formatted"], "lib/setup.cpp:41: a crash with no message");
}

// The crash path in a child process: one fatal envelope, then the previous
// behaviour (the default hook's line, and the process aborts). The child runs
// the whole test again, its own endpoint included, and that endpoint writes
// each envelope it gets to standard error, where the parent reads it.
class Crash : public Upload {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    endpoint.echo_to_stderr();
  }
};

TEST_F(Crash, PanicOnTheMainThread) {
  auto r = reporter();
  EXPECT_DEATH(
      {
        install_panic_path();
        install_report_panic_hook(r);
        panic_here("main thread failed");
      },
      "envelope 1 fatal where=" + kPanicWhere + " formatted=" + kPanicWhere +
          ": main thread failed\n"
          "panic at [^\n]*upload_test.cpp:[0-9]+: main thread failed\n");
}

TEST_F(Crash, PanicOnAWorkerThread) {
  auto r = reporter();
  EXPECT_DEATH(
      {
        install_panic_path();
        install_report_panic_hook(r);
        std::thread([] { panic_here("worker failed"); }).join();
      },
      "envelope 1 fatal where=" + kPanicWhere + " formatted=" + kPanicWhere +
          ": worker failed\n"
          "panic at [^\n]*upload_test.cpp:[0-9]+: worker failed\n");
}

TEST_F(Crash, ExceptionEscapingATask) {
  auto r = reporter();
  EXPECT_DEATH(
      {
        install_panic_path();
        install_report_panic_hook(r);
        base::async::Runtime runtime(1, 1);
        base::async::spawn(
            runtime.executor(),
            []() -> base::async::Task<void> {
              throw std::runtime_error("task failed");
              co_return;
            }(),
            "status loop");
        std::this_thread::sleep_for(60s);
      },
      "envelope 1 fatal where=unknown formatted=unknown: task failed\n"
      "crash in status loop: task failed\n");
}

TEST_F(Crash, UncaughtExceptionOnAThread) {
  auto r = reporter();
  EXPECT_DEATH(
      {
        install_panic_path();
        install_report_panic_hook(r);
        std::thread([] { throw std::runtime_error("thread failed"); }).join();
      },
      "envelope 1 fatal where=unknown formatted=unknown: thread failed\n"
      "crash in terminate: thread failed\n"
      "terminate called after throwing an instance of 'std::runtime_error'");
}

TEST_F(Crash, FailureWithoutText) {
  auto r = reporter();
  EXPECT_DEATH(
      {
        install_panic_path();
        install_report_panic_hook(r);
        std::thread([] { throw 42; }).join();
      },
      "envelope 1 fatal where=unknown formatted=unknown: a crash with no message\n"
      "crash in terminate: a crash with no message\n");
}

TEST_F(Crash, SwitchedOffStillEndsThroughThePreviousHook) {
  auto r = reporter({}, false);
  EXPECT_DEATH(
      {
        install_panic_path();
        install_report_panic_hook(r);
        panic_here("quiet failure");
      },
      AllOf(HasSubstr(": quiet failure\n"), Not(HasSubstr("envelope"))));
}

}  // namespace
}  // namespace tarnwick::desktop::report
