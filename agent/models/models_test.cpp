// The owner's models: the file's rules, and the relay against a real server
// stand-in over loopback, whole and streamed, with every failure it must map.
#include "agent/models/models.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/async.hpp"
#include "base/files.hpp"
#include "testing/modelstore/modelstore.hpp"

namespace tarnwick::models {
namespace {

using base::Context;
using nlohmann::json;
using testing::modelstore::OwnerServer;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/models-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + path).c_str()); }
  std::string file(const std::string& name, const std::string& text) const {
    const auto p = base::join_path(path, name);
    EXPECT_TRUE(base::write_file_atomic(p, text));
    return p;
  }
};

std::string message_of(const Answer& a) {
  const auto j = json::parse(a.body, nullptr, false);
  EXPECT_EQ(j["error"]["type"], "tarnwick_agent") << a.body;
  return j["error"].value("message", "");
}

TEST(ModelsFile, RulesInOrder) {
  TempDir dir;
  const auto key = dir.file("k", "  sk-owner-secret\n");
  const auto spaced = dir.file("spaced", "two words");
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) {
    seventeen += (i ? "," : "") + fmt::format(R"({{"name":"m{}","url":"http://127.0.0.1:1"}})", i);
  }
  seventeen += "]";
  struct Case {
    std::string text, error;  // error empty: loads
  };
  const std::vector<Case> cases = {
      {seventeen, "lists 17 models; at most 16"},
      {R"([{"name":"-x","url":"http://127.0.0.1:1"}])",
       R"("-x" is not a model name (letters, digits, . _ : -, up to 80))"},
      {R"([{"name":"x","url":"ftp://127.0.0.1:1"}])", R"(model "x" needs a url like)"},
      {R"([{"name":"x","url":"http://"}])", R"(model "x" needs a url like)"},
      {R"([{"name":"x","url":"http://10.0.0.1:1","api_key_file":")" + key + R"("}])",
       R"(model "x" has a key, so its url must be on this machine or https)"},
      {R"([{"name":"x","url":"https://10.0.0.1:1","api_key_file":")" + key + R"("}])", ""},
      {R"([{"name":"x","url":"http://[::1]:1","api_key_file":")" + key + R"("}])", ""},
      // A scheme in any case; shapes the URL parser cannot take are no address.
      {R"([{"name":"x","url":"HTTP://127.0.0.1:1","api_key_file":")" + key + R"("}])", ""},
      {R"([{"name":"x","url":"HTTPS://10.0.0.1:1","api_key_file":")" + key + R"("}])", ""},
      {R"([{"name":"x","url":"http:["}])", R"(model "x" needs a url like)"},
      {R"([{"name":"x","url":"http://127.0.0.1.example:1","api_key_file":")" + key + R"("}])",
       R"(model "x" needs a url like)"},
      {R"([{"name":"x","url":"http://127.0.0.1:1","api_key_file":")" + spaced + R"("}])",
       "must hold one key on one line"},
      {R"([{"name":"x","url":"http://127.0.0.1:1","api_key_file":"/nonexistent/k"}])",
       "the key file /nonexistent/k could not be read"},
      {R"([{"name":"x","url":"http://127.0.0.1:1"},{"name":"x","url":"http://127.0.0.1:2"}])",
       R"(model "x" is listed twice)"},
      {R"({"name":"x"})", "is not a list of models"},
      {R"([{"name":"x","url":"http://127.0.0.1:1","context_tokens":"many"}])",
       "is not a list of models"},
      {R"([{"name":"a:b","url":"http://127.0.0.1:1/","unknown":1}])", ""},
      // The parser stops at a NUL and skips a byte-order mark: neither is read past.
      {std::string(R"([{"name":"x","url":"http://127.0.0.1:1"}])") + std::string("\0junk", 5),
       "is not a list of models: it is not JSON"},
      {"\xEF\xBB\xBF[]", "is not a list of models: it is not JSON"},
      {R"([{"name":"x","url":"http://127.0.0.1:1","context_tokens":9223372036854775807}])", ""},
      {R"([{"name":"x","url":"http://127.0.0.1:1","context_tokens":9223372036854775808}])",
       "\"context_tokens\" is not a whole number"},
      {R"([{"name":"x","url":"http://127.0.0.1:1","context_tokens":18446744073709551615}])",
       "\"context_tokens\" is not a whole number"},
  };
  for (const auto& c : cases) {
    const auto path = dir.file("models.json", c.text);
    const auto set = Set::Load(path);
    if (c.error.empty()) {
      EXPECT_TRUE(set) << c.text << ": " << (set ? "" : set.error().message());
      continue;
    }
    ASSERT_FALSE(set) << c.text;
    EXPECT_NE(set.error().message().find(c.error), std::string::npos) << set.error().message();
    EXPECT_EQ(set.error().message().find("sk-owner-secret"), std::string::npos);
  }
  const auto missing = Set::Load(base::join_path(dir.path, "none.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), 0u);

  const auto listed = Set::Load(dir.file(
      "m.json",
      R"([{"name":"b","url":"http://127.0.0.1:1","context_tokens":8192},{"name":"a","url":"http://127.0.0.1:1","context_tokens":0}])"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Has("a"));
  EXPECT_FALSE(listed->Has("c"));
  EXPECT_EQ(
      json::parse(ToJSON(listed->List())),
      json::parse(R"([{"name":"b","context_tokens":8192},{"name":"a","context_tokens":null}])"));
}

// Every relay case runs both ways: on the calling thread, and on the I/O
// threads without holding one (as the link's model calls do).
enum class Way { Thread, Reactor };

class Relay : public ::testing::TestWithParam<Way> {
 protected:
  Answer chat(const Set& set, const Context& ctx, const std::string& name,
              const std::string& body) {
    if (GetParam() == Way::Thread) return set.Chat(ctx, name, body);
    return on_io(set.Relay(ctx, name, body, nullptr));
  }
  Answer stream(const Set& set, const Context& ctx, const std::string& name,
                const std::string& body, const Emit& emit) {
    if (GetParam() == Way::Thread) return set.ChatStream(ctx, name, body, emit);
    return on_io(set.Relay(ctx, name, body, emit));
  }
  Answer on_io(base::async::Task<Answer> call) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(call), boost::asio::use_future)
        .get();
  }

  void SetUp() override {
    auto started = OwnerServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    key_ = dir_.file("key", "sk-owner-secret\n");
  }
  Set set_of(const std::string& mode, std::string served = "", bool with_key = false) {
    Model m{"m", server_->url(mode), std::move(served), 0, with_key ? key_ : ""};
    auto set = Set::Of("test", {m});
    EXPECT_TRUE(set);
    return std::move(*set);
  }
  TempDir dir_;
  std::string key_;
  std::unique_ptr<OwnerServer> server_;
  base::async::Runtime runtime_{2, 1};
};

INSTANTIATE_TEST_SUITE_P(Ways, Relay, ::testing::Values(Way::Thread, Way::Reactor),
                         [](const auto& info) {
                           return info.param == Way::Thread ? "OnTheCallingThread"
                                                            : "OnTheIOThreads";
                         });

TEST_P(Relay, WholeAnswersAndTheirFailures) {
  struct Case {
    std::string mode;
    int status;
    std::string message;  // empty: the server's own body passes
  };
  const std::vector<Case> cases = {
      {"echo", 200, ""},
      {"status418", 418, ""},
      {"exact", 200, ""},
      {"blank", 200, ""},
      {"big", 502, "the model server's answer is larger than 1 MB"},
      {"list", 502, "the model server did not answer with a JSON object"},
      {"bad", 502, "the model server did not answer with a JSON object"},
      {"redirect", 502, "the model server did not answer with a JSON object"},
      {"json", 200, ""},
      // JSON's white space may stand around the object; nothing else may.
      {"spaced", 200, ""},
      {"spaced_list", 502, "the model server did not answer with a JSON object"},
      {"feed", 502, "the model server did not answer with a JSON object"},
  };
  for (const auto& c : cases) {
    const auto a = chat(set_of(c.mode), Context::background(), "m", R"({"model":"x"})");
    EXPECT_EQ(a.status, c.status) << c.mode;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(a), c.message) << c.mode;
    } else {
      EXPECT_EQ(json::parse(a.body).is_object(), true) << c.mode;
    }
  }
  const auto set = set_of("echo");
  EXPECT_EQ(message_of(chat(set, Context::background(), "other", "{}")),
            "this machine does not serve that model");
  const int before = server_->requests();
  for (const char* body : {"[1]", "null", "\"x\"", "{", "7"}) {
    const auto a = chat(set, Context::background(), "m", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(message_of(a), "the request is not a JSON object");
  }
  EXPECT_EQ(server_->requests(), before) << "a refused request reached the server";

  // Nothing listens on the port: not a timeout.
  auto gone = Set::Of("test", {{"g", "http://127.0.0.1:1", "", 0, ""}});
  EXPECT_EQ(message_of(chat(*gone, Context::background(), "g", "{}")),
            "the model server on this machine could not be reached");
}

// A proxy on loopback that answers every call with 502, set for this process
// as a user's proxy is; the environment is put back at the end.
class LoopbackProxy {
 public:
  LoopbackProxy() {
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++calls_;
      res.status = 502;
    });
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++calls_;
      res.status = 502;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const std::string address = fmt::format("http://127.0.0.1:{}", port_);
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"}) {
      ::setenv(name, address.c_str(), 1);
    }
  }
  ~LoopbackProxy() {
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    server_.stop();
    thread_.join();
  }
  int calls() const { return calls_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> calls_ = 0;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(Relay, ServersOnThisMachineAreNeverCalledThroughAProxy) {
  LoopbackProxy proxy;
  const auto set = set_of("echo");
  const auto whole = chat(set, Context::background(), "m", R"({"model":"x"})");
  EXPECT_EQ(whole.status, 200) << whole.body;
  std::string pieces;
  const auto streamed = stream(set_of("sse"), Context::background(), "m", R"({"model":"x"})",
                               [&](const std::string& piece) -> base::Status {
                                 pieces += piece;
                                 return {};
                               });
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(proxy.calls(), 0);
}

TEST_P(Relay, MembersKeepTheirBytesAndTheModelAndStreamAreSet) {
  const std::string body =
      R"({"model":"x","big":1e400,"near":0.10000000000000001,"messages":[{"role":"user","content":"h\u00e9"}],"stream":true})";
  auto plain = set_of("echo");
  ASSERT_EQ(chat(plain, Context::background(), "m", body).status, 200);
  const std::string sent = server_->last_body();
  for (const char* part : {R"("big":1e400)", R"("near":0.10000000000000001)",
                           R"("content":"h\u00e9")", R"("model":"x")", R"("stream":false)"}) {
    EXPECT_NE(sent.find(part), std::string::npos) << part << " in " << sent;
  }
  EXPECT_EQ(server_->last_authorization(), "");

  auto served = set_of("echo", "llama-3:8b", true);
  ASSERT_EQ(chat(served, Context::background(), "m", body).status, 200);
  EXPECT_NE(server_->last_body().find(R"("model":"llama-3:8b")"), std::string::npos);
  EXPECT_EQ(server_->last_authorization(), "Bearer sk-owner-secret");

  // The key is read again at each call.
  ASSERT_TRUE(base::remove_file(key_));
  const auto a = chat(served, Context::background(), "m", body);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(message_of(a), "the model server's key could not be read on this machine");
}

TEST_P(Relay, StreamsPassPiecesInOrderUnderTheirLimits) {
  struct Case {
    std::string mode;
    int status;
    std::string message;  // empty: {"done":true} or the server's object
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"sse", 200, "", {R"({"n":1})", R"({"n":2})", R"({"n":3})"}},
      {"sse_nodone", 200, "", {R"({"n":1})", R"({"n":2})"}},
      {"json", 200, "", {}},
      {"status418", 418, "", {}},
      {"big", 502, "the model server's answer is larger than 1 MB", {}},
      {"sse_big", 502, "the model's answer is larger than 4 MB", {}},
      {"sse_longline", 502, "the model server's answer stopped before its end", {R"({"n":1})"}},
      {"sse_cut", 502, "the model server's answer stopped before its end", {R"({"n":1})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const auto a = stream(set_of(c.mode), Context::background(), "m", "{}",
                          [&](const std::string& piece) -> base::Status {
                            got.push_back(piece);
                            return {};
                          });
    EXPECT_EQ(a.status, c.status) << c.mode << " " << a.body.substr(0, 200);
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(a), c.message) << c.mode;
    } else if (c.status == 200 && c.mode.starts_with("sse")) {
      EXPECT_EQ(a.body, R"({"done":true})") << c.mode;
    }
    if (c.mode == "sse_big") {
      EXPECT_EQ(got.size(), 64u) << "pieces up to 4 MiB pass, the one beyond it does not";
    } else {
      EXPECT_EQ(got, c.pieces) << c.mode;
    }
  }
  EXPECT_NE(server_->last_body().find(R"("stream":true)"), std::string::npos);

  // A forwarder that cannot send on stops the stream.
  const auto a = stream(set_of("sse"), Context::background(), "m", "{}",
                        [](const std::string&) -> base::Status { return base::fail("gone"); });
  EXPECT_EQ(message_of(a), "the answer could not be sent on");
}

TEST_P(Relay, OnlyTheCallsOwnLimitIsATimeout) {
  for (const std::string mode : {"stall", "sse_stall"}) {
    auto set = set_of(mode);
    set.ChatLimit = std::chrono::milliseconds(300);
    set.StreamLimit = std::chrono::milliseconds(300);
    const auto emit = [](const std::string&) -> base::Status { return {}; };
    const bool streamed = mode == "sse_stall";
    auto timed = streamed ? stream(set, Context::background(), "m", "{}", emit)
                          : chat(set, Context::background(), "m", "{}");
    EXPECT_EQ(timed.status, 504) << mode;
    EXPECT_EQ(message_of(timed), streamed ? "the model server did not finish in time"
                                          : "the model server did not answer in time");

    set.ChatLimit = set.StreamLimit = std::chrono::seconds(60);
    const Context call = Context::background().with_cancel();
    std::thread canceller([call] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      call.cancel();
    });
    auto cancelled = streamed ? stream(set, call, "m", "{}", emit) : chat(set, call, "m", "{}");
    canceller.join();
    EXPECT_EQ(cancelled.status, 502) << mode << ": a cancelled call is no timeout";
  }
}

}  // namespace
}  // namespace tarnwick::models
