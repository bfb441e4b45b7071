#include "desktop/src/api/api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/src/api/account.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::desktop::api {
namespace {

using namespace std::chrono_literals;
using testing::standin::Scripted;
using testing::standin::Standin;

constexpr const char* kProbe = "/api/v1/probe";

struct Probe {
  std::string name;
  static constexpr auto fields() {
    return record::table("Probe", record::required("name", &Probe::name));
  }
};

std::string describe(const Failure& f) {
  return f.code + "/" + std::to_string(f.status) + "/" +
         (f.retry_ms ? std::to_string(*f.retry_ms) : "none");
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.start());
    service = make_service(standin.base_url() + "/api/v1");
  }
  ApiRequest probe(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
    return ApiRequest{"GET", service.url("/probe"), std::nullopt, timeout};
  }

  Standin standin;
  Service service;
  base::Context ctx = base::Context::background();
};

// Status and body bytes to the record or the failure, in both reading forms.
TEST_F(ApiTest, SendAndDecodeTable) {
  const std::string fine = R"({"name":"x"})";
  const struct {
    Scripted reply;
    const char* standard;  // "ok:NAME" or the failure
    const char* direct;
  } cases[] = {
      {{.status = 200, .body = fine}, "ok:x", "ok:x"},
      {{.status = 201, .body = R"({"name":"x","more":[1]})"}, "ok:x", "ok:x"},
      {{.status = 200, .body = R"({"name":"x","name":"y"})"},
       "bad_answer/0/none",
       "bad_answer/0/none"},
      {{.status = 200, .body = " \n" + fine + "\n "}, "ok:x", "ok:x"},
      // U+00A0 is trimmed only by the standard form.
      {{.status = 200, .body = "\xC2\xA0" + fine + "\xC2\xA0"}, "ok:x", "bad_answer/0/none"},
      // Invalid UTF-8: replaced by the standard form, refused by the direct one.
      {{.status = 200, .body = "{\"name\":\"\xFF\"}"}, "ok:\xEF\xBF\xBD", "bad_answer/0/none"},
      {{.status = 200, .body = "\xFF" + fine}, "bad_answer/0/none", "bad_answer/0/none"},
      {{.status = 200, .body = "\xEF\xBB\xBF" + fine}, "bad_answer/0/none", "bad_answer/0/none"},
      {{.status = 200, .body = fine + " trailing"}, "bad_answer/0/none", "bad_answer/0/none"},
      {{.status = 200, .body = "<html><body>hi</body></html>"},
       "bad_answer/0/none",
       "bad_answer/0/none"},
      {{.status = 204}, "bad_answer/0/none", "bad_answer/0/none"},
      {{.status = 200, .body = fine, .cut_after = 5}, "bad_answer/0/none", "bad_answer/0/none"},
      // Error replies.
      {{.status = 429, .body = R"({"error":"rate_limited","retry_ms":90000})"},
       "rate_limited/429/90000",
       "rate_limited/429/90000"},
      {{.status = 503, .body = R"({"retry_ms":5000})"},
       "bad_answer/503/5000",
       "bad_answer/503/5000"},
      {{.status = 503, .body = R"({"error":null})"}, "bad_answer/503/none", "bad_answer/503/none"},
      {{.status = 503, .body = "<html>busy</html>"}, "bad_answer/503/none", "bad_answer/503/none"},
      {{.status = 503, .body = R"({"error":"busy","retry_ms":-1})"},
       "bad_answer/503/none",
       "bad_answer/503/none"},
      {{.status = 503, .body = R"({"error":"busy","retry_ms":1.5})"},
       "bad_answer/503/none",
       "bad_answer/503/none"},
      {{.status = 503, .body = R"({"error":"busy","error":"busy"})"},
       "bad_answer/503/none",
       "bad_answer/503/none"},
      {{.status = 503, .body = ""}, "bad_answer/503/none", "bad_answer/503/none"},
      {{.status = 500, .body = R"(["boom",7])"}, "boom/500/7", "boom/500/7"},
      {{.status = 400, .body = R"({"error":" Not Trimmed ","detail":"x"})"},
       " Not Trimmed /400/none",
       " Not Trimmed /400/none"},
      {{.status = 500, .body = R"({"error":"boom"})", .cut_after = 4},
       "bad_answer/500/none",
       "bad_answer/500/none"},
      // No status line at all.
      {{.drop = true}, "network/0/none", "network/0/none"},
  };
  for (const auto& c : cases) {
    for (BodyForm form : {BodyForm::standard, BodyForm::direct}) {
      standin.script("GET", kProbe, c.reply);
      auto got = api_send_decode<Probe>(ctx, service, probe(), "tok", form);
      const std::string text = got ? "ok:" + got->name : describe(got.error());
      EXPECT_EQ(text, form == BodyForm::standard ? c.standard : c.direct)
          << c.reply.status << " " << c.reply.body;
    }
  }
}

TEST_F(ApiTest, AnyValueAcceptsAnEmptyBodyAsNull) {
  for (const char* body : {"", " \t", "\xC2\xA0", "[1]"}) {
    standin.script("GET", kProbe, {.status = 200, .body = body});
    auto got = api_send_decode<nlohmann::json>(ctx, service, probe(), "tok");
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(got->is_null(), std::string(body) != "[1]") << body;
  }
}

TEST_F(ApiTest, RequestsCarryTheClientsHeadersAndTheBearerOnlyWhenGiven) {
  standin.script("POST", kProbe, {.status = 200, .body = "{}"});
  ApiRequest post{"POST", service.url("/probe"), Json{{"b", 1}, {"a", "é"}}, std::nullopt};
  ASSERT_TRUE(api_send_decode<nlohmann::json>(ctx, service, post, "tws_abc"));
  ASSERT_TRUE(api_send_decode<nlohmann::json>(ctx, service, post, std::nullopt));
  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].header("Authorization") == "Bearer tws_abc");
  EXPECT_EQ(seen[0].header("User-Agent"), "tarnwick-desktop/0.2.0");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"b":1,"a":"é"})");
  EXPECT_EQ(seen[1].header("Authorization"), "");
  EXPECT_EQ(seen[1].header("User-Agent"), "tarnwick-desktop/0.2.0");
}

TEST_F(ApiTest, TokenWithControlCharactersIsNeverSent) {
  standin.script("GET", kProbe, {.status = 200, .body = "{}"});
  for (std::string token :
       {std::string("tws_a\r\nX-Injected: 1"), std::string("tws_a\n"), std::string("tws_\ta"),
        std::string("tws_\x7f"), std::string("tws_a\0b", 7)}) {
    auto got = api_send_decode<nlohmann::json>(ctx, service, probe(), token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Failure::of("network"));
  }
  EXPECT_TRUE(standin.requests().empty());
}

// The credential store keeps texts up to a NUL, and a header cannot carry a
// line break: a session whose token holds either is no session.
TEST_F(ApiTest, ASessionTokenWithControlCharactersIsNoSession) {
  for (const char* token : {"tws_a\\u0000b", "tws_a\\nX: 1", "tws_\\u007f", "tws_\\tx"}) {
    const std::string body =
        std::string(R"({"account":{"id":"acc-1"},"session_token":")") + token + "\"}";
    standin.script("POST", "/api/v1/sessions", {.status = 200, .body = body});
    auto opened = session_create(ctx, service, "a@b.example", "pw", "rig");
    ASSERT_FALSE(opened) << token;
    EXPECT_EQ(describe(opened.error()), "bad_answer/0/none") << token;
  }
  standin.script("POST", "/api/v1/sessions",
                 {.status = 200, .body = R"({"account":{"id":"acc-1"},"session_token":"tws_ok"})"});
  auto opened = session_create(ctx, service, "a@b.example", "pw", "rig");
  ASSERT_TRUE(opened) << describe(opened.error());
  EXPECT_EQ(opened->session_token, "tws_ok");
}

TEST_F(ApiTest, NoReplyIsNetwork) {
  // A time limit that runs out before the status line.
  standin.script("GET", kProbe, {.status = 200, .body = "{}", .delay_ms = 3000});
  auto slow = api_send_decode<nlohmann::json>(ctx, service, probe(100ms), "tok");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), Failure::of("network"));

  // A cancelled call.
  base::Context done = ctx.with_cancel();
  done.cancel();
  auto cancelled = api_send_decode<nlohmann::json>(done, service, probe(), "tok");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), Failure::of("network"));

  // Nobody listening.
  const std::string base = standin.base_url();
  standin.stop();
  Service gone = make_service(base + "/api/v1");
  auto refused = api_send_decode<nlohmann::json>(ctx, gone, probe(), "tok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Failure::of("network"));
}

// A loopback server for what scripts cannot say: a redirect with a target,
// and a body that stops coming after the headers.
class OddServer {
 public:
  OddServer() {
    server_.Get("/api/v1/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/api/v1/target");
      res.set_content(R"({"error":"moved"})", "application/json");
    });
    server_.Get("/api/v1/target", [this](const httplib::Request&, httplib::Response& res) {
      ++target_hits_;
      res.set_content(R"({"name":"followed"})", "application/json");
    });
    for (int status : {200, 500}) {
      server_.Get("/api/v1/stall" + std::to_string(status), [this, status](const httplib::Request&,
                                                                           httplib::Response& res) {
        res.status = status;
        res.set_content_provider(64, "application/json",
                                 [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write("{\"na", 4);
                                   std::unique_lock lock(mu_);
                                   cv_.wait_for(lock, 20s, [this] { return released_; });
                                   return false;
                                 });
      });
    }
    // 200 and a body that never ends (until the server runs out of patience).
    const auto endless = [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         sink.write("{", 1);
                                         std::unique_lock lock(mu_);
                                         if (!cv_.wait_for(lock, 20s, [this] { return released_; }))
                                           gave_up_ = true;
                                         return false;
                                       });
    };
    server_.Post("/api/v1/accounts/password_reset", endless);
    server_.Delete("/api/v1/sessions/current", endless);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~OddServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  int target_hits() const { return target_hits_; }
  // True once an endless body ended because nobody released it.
  bool gave_up() {
    std::lock_guard lock(mu_);
    return gave_up_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool gave_up_ = false;
  std::atomic<int> target_hits_ = 0;
};

TEST(ApiOdd, RedirectIsAnErrorReplyAndATimeoutInTheBodyIsNotNetwork) {
  OddServer odd;
  Service service = make_service(odd.base());
  const auto ctx = base::Context::background();

  auto moved = api_send_decode<Probe>(ctx, service, {"GET", service.url("/moved")}, "tok");
  ASSERT_FALSE(moved);
  EXPECT_EQ(describe(moved.error()), "moved/302/none");
  EXPECT_EQ(odd.target_hits(), 0);

  ApiRequest stall200{"GET", service.url("/stall200"), std::nullopt, 300ms};
  auto in_body = api_send_decode<Probe>(ctx, service, stall200, "tok");
  ASSERT_FALSE(in_body);
  EXPECT_EQ(describe(in_body.error()), "bad_answer/0/none");

  ApiRequest stall500{"GET", service.url("/stall500"), std::nullopt, 300ms};
  auto error_body = api_send_decode<Probe>(ctx, service, stall500, "tok");
  ASSERT_FALSE(error_body);
  EXPECT_EQ(describe(error_body.error()), "bad_answer/500/none");
}

// Calls that take any 2xx as done end at its headers, not with its body.
TEST(ApiOdd, CallsThatLeaveTheBodyUnreadEndAtTheHeaders) {
  OddServer odd;
  Service service = make_service(odd.base());
  const auto ctx = base::Context::background();
  auto reset = password_reset_request(ctx, service, "a@b.example");
  EXPECT_TRUE(reset) << describe(reset.error());
  auto deleted = session_delete(ctx, service, "tws_abc");
  EXPECT_TRUE(deleted) << describe(deleted.error());
  EXPECT_FALSE(odd.gave_up()) << "the calls waited for the body's end";
}

TEST(ApiRules, ServerOfBase) {
  EXPECT_EQ(server_of_base("https://tarnwick.example/api/v1"), "https://tarnwick.example");
  EXPECT_EQ(server_of_base("http://localhost:4000/api/v1/api/v1"), "http://localhost:4000");
  EXPECT_EQ(server_of_base("http://localhost:4000/x"), "http://localhost:4000/x");
}

TEST(ApiRules, IdentifiersAndModelNames) {
  const struct {
    std::string text;
    bool id;
    bool model;
  } cases[] = {
      {"", false, false},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, true},
      {std::string(100, 'a'), false, true},
      {std::string(101, 'a'), false, false},
      {"dev-0123-abc", true, true},
      {"a_b", false, true},
      {"caf\xC3\xA9", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", false, true},
      {"Qwen2.5-7B:q4_k@main", false, true},
      {"a/b", false, false},
      {"a b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_check(c.text), c.id) << c.text;
    EXPECT_EQ(model_name_check(c.text), c.model) << c.text;
  }
}

TEST(ApiRules, FailureJson) {
  EXPECT_EQ(Failure::of("no_quorl").to_json().dump(),
            R"({"code":"no_quorl","status":0,"retry_ms":null})");
  EXPECT_EQ((Failure{"rate_limited", 429, 90000}).to_json().dump(),
            R"({"code":"rate_limited","status":429,"retry_ms":90000})");
}

}  // namespace
}  // namespace tarnwick::desktop::api
