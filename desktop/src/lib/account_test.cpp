// The account commands as the page calls them: through the dispatcher in this
// process, and through tarnwick-bridge-host over loopback HTTP, against the
// stand-in service, with the session token in a real gnome-keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "desktop/config/app_context.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/start.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/session/session.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/keyring_env.hpp"
#include "testing/tools/process.hpp"

extern char** environ;

namespace tarnwick::desktop::lib {
namespace {

using tarnwick::testing::EnvChanges;
using tarnwick::testing::TempDir;
using tarnwick::testing::standin::Scripted;
using tarnwick::testing::standin::Standin;

// libsecret keeps its first connection for the life of the process, so the
// whole binary shares one private keyring.
const auto* const keyring = tarnwick::testing::KeyringEnvironment::Install();

constexpr const char* kPassword = "correct horse battery";

// What the page receives: resolved or rejected, and the value's JSON text as
// it arrived (so key order shows).
struct Answer {
  bool ok = false;
  std::string text;
};

Answer resolved(std::string text) { return {true, std::move(text)}; }
Answer rejected(std::string text) { return {false, std::move(text)}; }
bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.text == b.text; }
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.text; }

std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// The session view's JSON text, field by field.
std::string view(bool signed_in, const std::string& account, const std::string& server,
                 bool offline) {
  return std::string("{\"signed_in\":") + (signed_in ? "true" : "false") +
         ",\"account\":" + account + ",\"server\":" + json_string(server) +
         ",\"offline\":" + (offline ? "true" : "false") + "}";
}

// The application's folders, in a fresh place.
struct Folders {
  TempDir home;
  EnvChanges env() const {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home / "config"},
            {"XDG_DATA_HOME", home / "data"},
            {"XDG_CACHE_HOME", home / "cache"}};
  }
  // Whether any file under the folders holds one of `needles`.
  bool holds_any(const std::vector<std::string>& needles) const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      for (const auto& n : needles) {
        if (text.str().find(n) != std::string::npos) return true;
      }
    }
    return false;
  }
};

std::optional<std::string> stored_token() {
  auto token = session::SystemTokenStore(std::string(config::app_identifier())).read();
  return token ? *token : std::optional<std::string>("(the keyring failed)");
}

// ---- through the dispatcher, in this process ----

struct Catcher final : shell::Responder {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> got;
  void message(std::uint64_t, std::uint64_t, std::string) override {}
  void answer(bool ok, std::string json,
              std::vector<std::pair<std::uint64_t, std::uint64_t>>) override {
    std::lock_guard lock(mu);
    got = Answer{ok, std::move(json)};
    cv.notify_all();
  }
  Answer wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.has_value(); });
    return got.value_or(rejected("(no answer)"));
  }
};

class TestApp final : public shell::AppHandle {
 public:
  TestApp()
      : context_(config::app_context()),
        start_(context_.identifier, "Tarnwick", "/opt/tarnwick/tarnwick-desktop", {"--hidden"}) {}
  const config::AppContext& context() const override { return context_; }
  shell::States& states() override { return states_; }
  const std::vector<std::string>& args() const override { return args_; }
  const platform::StartAtLogin& start_at_login() const override { return start_; }
  void exit(int) override {}
  void show_main_window() override {}
  void hide_main_window() override {}

 private:
  config::AppContext context_;
  shell::States states_;
  std::vector<std::string> args_;
  platform::StartAtLogin start_;
};

Answer dispatch(TestApp& app, const std::string& name, const std::string& args = "{}") {
  auto catcher = std::make_shared<Catcher>();
  shell::Call call{name, args, std::make_shared<shell::Resolver>(catcher), {}};
  if (!invoke_dispatch(call, app)) return rejected("(not handled)");
  call.resolver.reset();
  return catcher->wait();
}

TEST(AccountCommands, TheWholeFlowThroughTheDispatcher) {
  Folders folders;
  for (const auto& [k, v] : folders.env()) {
    if (k != "HOME") ::setenv(k.c_str(), v->c_str(), 1);
  }
  Standin standin;
  ASSERT_TRUE(standin.start());
  const std::string server = standin.base_url();
  ::setenv("TARNWICK_SERVER", server.c_str(), 1);
  TestApp app;
  manage_first_states(app.states());
  const auto call = [&](const std::string& name, const std::string& args = "{}") {
    return dispatch(app, name, args);
  };
  const std::string signed_out = view(false, "null", server, false);

  EXPECT_EQ(call("session_view"), resolved(signed_out));

  // Refused before any body runs: the page's keys are camelCase and typed.
  const std::pair<std::string, std::string> refusals[] = {
      {"sign_up", R"({"email":"a@b.c","password":"0123456789"})"},
      {"sign_up", R"({"email":"a@b.c","password":"0123456789","display_name":"A"})"},
      {"sign_in", R"({"email":"a@b.c","password":5})"},
      {"sign_in", R"({"password":"0123456789"})"},
      {"request_reset", R"({"email":null})"},
      {"sign_in", R"(["a@b.c","0123456789"])"},
  };
  const std::string wants[] = {
      "invalid args `displayName` for command `sign_up`: missing required key displayName",
      "invalid args `displayName` for command `sign_up`: missing required key displayName",
      "invalid args `password` for command `sign_in`: expected a string, got a number",
      "invalid args `email` for command `sign_in`: missing required key email",
      "invalid args `email` for command `request_reset`: expected a string, got null",
      "invalid args for command `sign_in`: ",
  };
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    const auto& [name, args] = refusals[i];
    const Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << args;
    const auto text = nlohmann::json::parse(a.text, nullptr, false);
    ASSERT_TRUE(text.is_string()) << a.text;
    EXPECT_TRUE(text.get<std::string>().starts_with(wants[i])) << a.text;
  }
  // A failure of the body itself reaches the page as the Failure object.
  EXPECT_EQ(call("sign_up", R"({"email":"nobody","password":"abc","displayName":""})"),
            rejected(R"({"code":"bad_email","status":0,"retry_ms":null})"));
  EXPECT_TRUE(standin.requests().empty()) << "nothing was sent for a refused call";

  const Answer up = call("sign_up", R"({"email":" ada@example.com ","password":")" +
                                        std::string(kPassword) + R"(","displayName":" Ada "})");
  ASSERT_EQ(standin.accounts().list().size(), 1u) << up.text;
  const std::string id = standin.accounts().list()[0].id;
  const std::string ada = R"({"id":)" + json_string(id) +
                          R"(,"email":"ada@example.com","display_name":"Ada","confirmed":false})";
  EXPECT_EQ(up, resolved(view(true, ada, server, false)));
  const auto first_token = stored_token();
  ASSERT_TRUE(first_token && first_token->starts_with("tws_"));
  std::vector<std::string> secrets = {*first_token, kPassword, "ada@example.com", id};

  EXPECT_EQ(call("sign_up", R"({"email":"ada@example.com","password":")" + std::string(kPassword) +
                                R"(","displayName":""})"),
            rejected(R"({"code":"email_taken","status":409,"retry_ms":null})"));
  EXPECT_TRUE(stored_token() == first_token) << "a failed sign-up keeps the session";

  EXPECT_EQ(call("sign_out"), resolved(signed_out));
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(standin.accounts().list()[0].sessions, 0u) << "the service was told";

  EXPECT_EQ(call("sign_in", R"({"email":"ada@example.com","password":"wrong password"})"),
            rejected(R"({"code":"wrong_credentials","status":401,"retry_ms":null})"));
  EXPECT_FALSE(stored_token());

  const std::string signed_in = view(true, ada, server, false);
  EXPECT_EQ(call("sign_in",
                 R"({"email":"  ada@example.com","password":")" + std::string(kPassword) + R"("})"),
            resolved(signed_in));
  EXPECT_EQ(standin.accounts().list()[0].labels,
            std::vector<std::string>{pairing::device_name_from_host(report::machine_name())})
      << "the sign-in is labelled with this computer's device name";
  const auto token = stored_token();
  ASSERT_TRUE(token && token->starts_with("tws_") && *token != *first_token);
  secrets.push_back(*token);

  EXPECT_EQ(call("session_view"), resolved(signed_in));
  standin.script("GET", "/api/v1/me", Scripted{.drop = true});
  EXPECT_EQ(call("session_view"), resolved(view(true, ada, server, true)))
      << "out of reach: the cached account, offline";
  EXPECT_TRUE(stored_token() == token);
  standin.clear_scripts();

  EXPECT_EQ(call("request_reset", R"({"email":" ada@example.com\t"})"), resolved("null"));
  EXPECT_EQ(standin.accounts().reset_requests(), std::vector<std::string>{"ada@example.com"});

  EXPECT_EQ(call("sign_out"), resolved(signed_out));
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(standin.accounts().list()[0].sessions, 0u);
  EXPECT_FALSE(folders.holds_any(secrets)) << "nothing of the session is kept in a file";
}

// ---- through tarnwick-bridge-host ----

// The bridge host, started with the application's folders and service address.
class BridgeHost {
 public:
  explicit BridgeHost(const EnvChanges& changes)
      : proc_({std::string(TARNWICK_BIN_DIR) + "/tarnwick-bridge-host", "--port", "0"}, changes) {
    // Its first line names its address; a host that ends early closes the pipe.
    const auto port = proc_.line("listening on http://127.0.0.1:", std::chrono::seconds(60));
    if (!port) return;
    port_ = std::stoi(*port);
    origin_ = "http://127.0.0.1:" + std::to_string(port_);

    // The page's token is in the bridge script the host serves.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    auto script = client_->Get("/__tarnwick/bridge.js");
    if (!script || script->status != 200) return;
    const std::string slot = "const token = '";
    const auto at = script->body.find(slot);
    if (at == std::string::npos) return;
    const auto end = script->body.find('\'', at + slot.size());
    token_ = script->body.substr(at + slot.size(), end - at - slot.size());
  }
  ~BridgeHost() {
    // The whole group, so whatever it started ends with it.
    if (proc_.running()) ::kill(-proc_.pid(), SIGTERM);
    proc_.ended();
  }
  bool ok() const { return !token_.empty(); }

  // One call as the page's bridge makes it.
  Answer invoke(const std::string& cmd, const std::string& args = "{}") {
    const std::string body = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump();
    auto res =
        client_->Post("/__tarnwick/invoke", {{"Origin", origin_}, {"X-Tarnwick-Token", token_}},
                      body, "application/json");
    if (!res || res->status != 200) return rejected("(the host did not answer)");
    // Lines of JSON: channel messages, then the answer.
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) {
      const auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_object() || !parsed.contains("answer")) continue;
      const auto reply =
          nlohmann::ordered_json::parse(parsed["answer"].get<std::string>(), nullptr, false);
      if (!reply.is_object()) break;
      const bool ok = reply.value("ok", false);
      return Answer{ok, reply.value(ok ? "value" : "error", nlohmann::ordered_json()).dump()};
    }
    return rejected("(no answer line)");
  }

 private:
  tarnwick::testing::Proc proc_;
  int port_ = 0;
  std::string origin_;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

TEST(AccountCommands, TheSameFlowThroughTheBridgeHostAndAcrossARestart) {
  Folders folders;
  Standin standin;
  ASSERT_TRUE(standin.start());
  const std::string server = standin.base_url();
  EnvChanges env = folders.env();
  env["TARNWICK_SERVER"] = server;
  const std::string signed_out = view(false, "null", server, false);
  const std::string password = R"(,"password":")" + std::string(kPassword) + "\"";

  std::string ada;
  {
    BridgeHost host(env);
    ASSERT_TRUE(host.ok()) << "the bridge host did not start";
    EXPECT_EQ(host.invoke("session_view"), resolved(signed_out));
    EXPECT_EQ(host.invoke("sign_in", R"({"email":"ada@example.com"})").text,
              json_string("invalid args `password` for command `sign_in`: missing required key "
                          "password"));

    const Answer up = host.invoke(
        "sign_up", R"({"email":"ada@example.com")" + password + R"(,"displayName":"Ada"})");
    ASSERT_EQ(standin.accounts().list().size(), 1u) << up.text;
    ada = R"({"id":)" + json_string(standin.accounts().list()[0].id) +
          R"(,"email":"ada@example.com","display_name":"Ada","confirmed":false})";
    EXPECT_EQ(up, resolved(view(true, ada, server, false)));
    EXPECT_EQ(host.invoke("sign_out"), resolved(signed_out));
    EXPECT_FALSE(stored_token());

    EXPECT_EQ(host.invoke("sign_in", R"({"email":"ada@example.com")" + password + "}"),
              resolved(view(true, ada, server, false)));
    EXPECT_EQ(host.invoke("session_view"), resolved(view(true, ada, server, false)));
    standin.script("GET", "/api/v1/me", Scripted{.drop = true});
    EXPECT_EQ(host.invoke("session_view"), resolved(view(true, ada, server, true)));
  }
  const auto token = stored_token();
  ASSERT_TRUE(token && token->starts_with("tws_"));

  // A new run caches nothing, but the keyring still holds the sign-in.
  BridgeHost host(env);
  ASSERT_TRUE(host.ok()) << "the bridge host did not start";
  EXPECT_EQ(host.invoke("session_view"), resolved(view(true, "null", server, true)));
  standin.clear_scripts();
  EXPECT_EQ(host.invoke("session_view"), resolved(view(true, ada, server, false)));
  EXPECT_EQ(host.invoke("request_reset", R"({"email":"ada@example.com"})"), resolved("null"));
  EXPECT_EQ(host.invoke("sign_out"), resolved(signed_out));
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(standin.accounts().list()[0].sessions, 0u);
  EXPECT_EQ(host.invoke("session_view"), resolved(signed_out));

  EXPECT_FALSE(
      folders.holds_any({*token, kPassword, "ada@example.com", standin.accounts().list()[0].id}))
      << "nothing of the session is kept in a file";
}

}  // namespace
}  // namespace tarnwick::desktop::lib
