#include "agent/report/report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "base/http.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::report {
namespace {

using nlohmann::json;

const std::string kToken = "twd_Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eA";
const std::string kProbe = std::string(TARNWICK_BIN_DIR) + "/tarnwick-report-probe";

TEST(New, TakesOnlyDSNsAndPlainHttpOnlyOnThisMachine) {
  auto none = Reporter::New("", "0.7.0", {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  const std::pair<std::string, std::string> good[] = {
      {"https://key@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/"},
      {"HTTPS://key:ignored@host.example:8443//7//", "https://host.example:8443/api/7/envelope/"},
      {"http://key@127.0.0.1:9000/1", "http://127.0.0.1:9000/api/1/envelope/"},
      {"http://key@localhost/1", "http://localhost/api/1/envelope/"},
      {"HTTP://key@LocalHost:9000/1", "http://LocalHost:9000/api/1/envelope/"},
  };
  for (const auto& [dsn, endpoint] : good) {
    auto made = Reporter::New(dsn, "0.7.0", {}, {});
    ASSERT_TRUE(made.has_value() && *made) << dsn;
    EXPECT_EQ((*made)->Endpoint(), endpoint) << dsn;
  }

  const std::pair<std::string, std::string> bad[] = {
      {"https://o1.ingest.example/42", "the error-report address is not a DSN"},
      {"https://@o1.ingest.example/42", "the error-report address is not a DSN"},
      {"https://key@o1.ingest.example/", "the error-report address is not a DSN"},
      {"https://key@o1.ingest.example", "the error-report address is not a DSN"},
      {"https://key@/42", "the error-report address is not a DSN"},
      {"not a dsn", "the error-report address is not a DSN"},
      {"https://key@host\r\n.example/1", "the error-report address is not a DSN"},
      {"https:<", "the error-report address is not a DSN"},
      {"h:{", "the error-report address is not a DSN"},
      {"https://key@host.example/{1}", "the error-report address is not a DSN"},
      {"http://key@127.0.0.2/1", "the error-report address must be https"},
      {"http://key@[::1]:9000/1", "the error-report address must be https"},
      {"http://key@sentry.example/1", "the error-report address must be https"},
      {"ftp://key@sentry.example/1", "the error-report address must be https"},
  };
  for (const auto& [dsn, message] : bad) {
    auto made = Reporter::New(dsn, "0.7.0", {}, {});
    ASSERT_FALSE(made.has_value()) << dsn;
    EXPECT_EQ(made.error().message(), message) << dsn;
  }
}

struct Parsed {
  json header, item, event;
  std::size_t payload_bytes = 0;
};

Parsed parse_envelope(const std::string& body) {
  Parsed p;
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos);
  p.header = json::parse(body.substr(0, first));
  p.item = json::parse(body.substr(first + 1, second - first - 1));
  std::string payload = body.substr(second + 1);
  p.payload_bytes = payload.size();
  p.event = json::parse(payload);
  return p;
}

class Reporting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.start().has_value());
    dsn = "http://pubkey@127.0.0.1:" + std::to_string(standin.port()) + "/42";
  }
  std::shared_ptr<Reporter> make() {
    auto made = Reporter::New(dsn, "0.7.0", {{"device_id", "dev-1"}}, {kToken, "short"});
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }
  json reports() {
    auto got = base::http::Client().send(base::Context::background(),
                                         {.url = standin.base_url() + "/standin/reports"});
    EXPECT_TRUE(got.has_value());
    return got ? json::parse(got->body) : json::array();
  }
  testing::standin::Standin standin;
  std::string dsn;
};

TEST_F(Reporting, AnErrorEventWithTheTokenRemoved) {
  auto reporter = make();
  reporter->Error("connect", base::Error("dial ?token=" + kToken + " failed (" + kToken +
                                         "), short stays, caf\xc3\xa9"));
  json list = reports();
  ASSERT_EQ(list.size(), 1u);
  const json& got = list[0];
  EXPECT_TRUE(got["valid"].get<bool>());
  EXPECT_EQ(got["project"], "42");
  EXPECT_EQ(got["content_type"], "application/x-sentry-envelope");
  EXPECT_EQ(got["auth"],
            "Sentry sentry_version=7, sentry_client=tarnwick-agent/0.7.0, sentry_key=pubkey");
  const std::string body = got["body"];
  EXPECT_EQ(body.find(kToken), std::string::npos);
  EXPECT_NE(body.back(), '\n');

  Parsed p = parse_envelope(body);
  EXPECT_TRUE(
      std::regex_match(p.header["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(p.header["sent_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(p.item, (json{{"type", "event"}, {"length", p.payload_bytes}}));
  const json want = {
      {"event_id", p.header["event_id"]},
      {"timestamp", p.header["sent_at"]},
      {"platform", "native"},
      {"level", "error"},
      {"logger", "tarnwick-agent"},
      {"release", "0.7.0"},
      {"server_name", "agent"},
      {"message",
       {{"formatted",
         "connect: dial ?token=[removed] failed ([removed]), short stays, caf\xc3\xa9"}}},
      {"tags", {{"os", "linux"}, {"arch", "amd64"}, {"where", "connect"}, {"device_id", "dev-1"}}}};
  EXPECT_EQ(p.event, want);  // no "extra" without a stack
}

TEST_F(Reporting, LongTextsAreCutAndTheCountIsCapped) {
  auto reporter = make();
  reporter->Error("job", base::Error(std::string(5000, 'x')));
  json list = reports();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(parse_envelope(list[0]["body"]).event["message"]["formatted"].get<std::string>().size(),
            4000u);

  // Failed sends count too and never reach the caller.
  standin.script("POST", "/api/42/envelope/", {.status = 500, .times = 2});
  standin.script("POST", "/api/42/envelope/", {.drop = true, .times = 1});
  for (int i = 0; i < 25; ++i) reporter->Error("job", base::Error("failure " + std::to_string(i)));
  list = reports();
  EXPECT_EQ(list.size(), 1u + 19u - 3u);  // 20 in all, 3 of them lost on the way
  EXPECT_EQ(parse_envelope(list.back()["body"]).event["message"]["formatted"], "job: failure 18");
}

TEST_F(Reporting, ACrashIsReportedOnceAndTheProgramStillDies) {
  for (std::string mode : {"crash", "crash-call"}) {
    testing::standin::Standin fresh;
    ASSERT_TRUE(fresh.start().has_value());
    const std::string probe_dsn = "http://pubkey@127.0.0.1:" + std::to_string(fresh.port()) + "/7";
    auto ran = testing::run_program(
        {kProbe, probe_dsn, kToken, mode, "workload gpu-bench@1", "boom with " + kToken});
    EXPECT_EQ(ran.status, 128 + 6) << mode << ran.err;  // SIGABRT, as an uncaught crash
    auto got = base::http::Client().send(base::Context::background(),
                                         {.url = fresh.base_url() + "/standin/reports"});
    ASSERT_TRUE(got.has_value());
    json list = json::parse(got->body);
    ASSERT_EQ(list.size(), 1u) << mode;
    Parsed p = parse_envelope(list[0]["body"]);
    EXPECT_EQ(p.event["level"], "fatal");
    EXPECT_EQ(p.event["tags"]["where"], "workload gpu-bench@1");
    EXPECT_EQ(p.event["tags"]["device_id"], "dev-probe");
    EXPECT_EQ(p.event["message"]["formatted"], "workload gpu-bench@1: boom with [removed]");
    const std::string stack = p.event["extra"]["stack"];
    EXPECT_TRUE(stack.starts_with("#0 ")) << stack;
    EXPECT_NE(stack.find("\n#1 "), std::string::npos) << stack;
  }
}

TEST_F(Reporting, ANullReporterOnlyPassesTheCrashOn) {
  auto wrapped = Wrap(nullptr, "job", [](int x) -> int {
    if (x > 0) throw std::runtime_error("bug");
    return 7;
  });
  EXPECT_EQ(wrapped(0), 7);
  EXPECT_THROW(wrapped(1), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick::report
