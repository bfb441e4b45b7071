// Model orders from the stand-in reach the real agent over its device
// WebSocket: the agent process downloads the model file from the stand-in's
// HTTPS host, serves it with the real runtime, and the machine's hosting
// entry follows the agent's reports; the agent's refusals, a computer that is
// not connected and one that does not answer become the service's codes.
#include "testing/standin/hosting.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/enroll/enroll.hpp"
#include "base/files.hpp"
#include "testing/modelstore/modelstore.hpp"
#include "testing/modelstore/tiny_model.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::testing::standin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
constexpr const char* kModel = "tinyllama-1.1b";

// Until `done` holds, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// An owner with a quorl whose one computer is the real agent, run as
// `tarnwick-agent connect` with its own folders. Public, for the steps of
// the cases tables.
class ModelOrders : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    http_ = std::make_unique<httplib::Client>(standin_.base_url());
    http_->set_read_timeout(100);
    auto signed_up =
        http_->Post("/api/v1/accounts", R"({"email":"owner@example.com","password":"long enough"})",
                    "application/json");
    ASSERT_TRUE(signed_up && signed_up->status == 201);
    session_ = json::parse(signed_up->body)["session_token"];
    const std::string account = standin_.accounts().list().at(0).id;
    quorl_ = standin_.quorls().add(account, "Home");
    device_ = standin_.quorls().add_device(account, "rig");
    ASSERT_EQ(call("PUT", "/api/v1/quorls/" + quorl_ + "/devices/" + device_).first, 200);
    std::string token;
    for (const auto& d : standin_.devices()) {
      if (d.id == device_) token = d.token;
    }
    identity_ = dir_ / "agent.json";
    ASSERT_TRUE(base::write_file_atomic(
        identity_,
        enroll::Encode({standin_.base_url(), device_, token, "rig", standin_.manifest_key()}, {})));
  }

  void TearDown() override {
    if (pid_ > 0) stop();
  }

  // The owner's call; its status and body.
  std::pair<int, json> call(const std::string& method, const std::string& path) {
    const httplib::Headers auth = {{"Authorization", "Bearer " + session_}};
    httplib::Result r = method == "PUT"      ? http_->Put(path, auth, "", "application/json")
                        : method == "DELETE" ? http_->Delete(path, auth)
                                             : http_->Get(path, auth);
    if (!r) return {0, nullptr};
    return {r->status, r->body.empty() ? json() : json::parse(r->body, nullptr, false)};
  }
  std::pair<int, json> order(bool install) {
    return call(install ? "PUT" : "DELETE",
                "/api/v1/quorls/" + quorl_ + "/devices/" + device_ + "/models/" + kModel);
  }
  // This computer's machine entry.
  json machine() {
    const auto [status, body] = call("GET", "/api/v1/quorls/" + quorl_ + "/hosting");
    if (status != 200) return nullptr;
    for (const auto& m : body["machines"]) {
      if (m["device_id"] == device_) return m;
    }
    return nullptr;
  }
  json hosted() {
    const json m = machine();
    if (m.is_object()) {
      for (const auto& h : m["hosting"]) {
        if (h["name"] == kModel) return h;
      }
    }
    return nullptr;
  }

  // The tiny model as the catalogue's model, held after half its bytes.
  Hosting::Offered offer(std::int64_t context_tokens = 512) {
    const auto& tiny = modelstore::Tiny();
    EXPECT_EQ(tiny.error, "");
    auto offered =
        standin_.hosting().offer_file(kModel, tiny.path, context_tokens, tiny.bytes.size() / 2);
    EXPECT_TRUE(offered) << offered.error().message();
    return offered ? *offered : Hosting::Offered{};
  }

  // Starts the agent with the real runtime, downloads allowed from the
  // stand-in's file host and trusted; `more` changes its environment.
  void start(const Hosting::Offered& offered, const EnvChanges& more = {}) {
    EnvChanges e = {
        {"XDG_CONFIG_HOME", dir_ / "cfg"},
        {"TARNWICK_MODEL_DIR", dir_ / "models"},
        {"TARNWICK_MODELS_FILE", dir_ / "owner.json"},
        {"TARNWICK_MODEL_RUNTIME", modelstore::RuntimeProgram()},
        {"TARNWICK_MODEL_RUNTIME_ARGS", "-ngl 999 -t 1"},
        {"TARNWICK_MODEL_HUB", "127.0.0.1"},
        {"SSL_CERT_FILE", offered.ca_file},
        {"TARNWICK_SENTRY_DSN", "off"},
    };
    for (const auto& [k, v] : more) e[k] = v;
    SpawnArgs spawn({kAgent, "connect", "--identity", identity_}, e);
    const std::size_t reports_from = standin_.channel(device_).frames.size();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "agent.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(standin_.wait_joined(device_, 20s)) << log();
    // Its first models report is in.
    ASSERT_TRUE(standin_.wait_event(device_, "models", 20s, reports_from)) << log();
  }
  void stop() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string log() const { return base::read_file(dir_ / "agent.err").value_or(""); }

  Standin standin_;
  std::unique_ptr<httplib::Client> http_;
  TempDir dir_;
  std::string session_, quorl_, device_, identity_;
  pid_t pid_ = -1;
};

TEST_F(ModelOrders, AModelIsDownloadedServedAndRemovedByTheAgent) {
  ASSERT_EQ(::access(modelstore::RuntimeProgram().c_str(), X_OK), 0)
      << modelstore::RuntimeProgram() << " is missing: run scripts/setup-runtime";
  const auto offered = offer();

  // Not connected yet: the order is not taken and nothing is recorded.
  EXPECT_EQ(order(true),
            (std::pair<int, json>{
                409, {{"error", "offline"}, {"detail", "the computer is not connected"}}}));
  EXPECT_TRUE(hosted().is_null());

  start(offered);
  EXPECT_EQ(machine()["can_host"], true);
  EXPECT_EQ(order(true), (std::pair<int, json>{200, {{"state", "downloading"}}}));
  // The agent's reports: the held download, with the ordered file's size.
  ASSERT_TRUE(eventually([&] { return hosted()["total_bytes"] == offered.size_bytes; })) << log();
  EXPECT_EQ(hosted()["state"], "downloading");
  // Ordering it again while it downloads changes nothing.
  EXPECT_EQ(order(true).first, 200);

  standin_.hosting().release_files();
  ASSERT_TRUE(eventually([&] { return hosted()["state"] == "ready"; })) << log() << hosted();
  EXPECT_EQ(hosted()["done_bytes"], offered.size_bytes);
  EXPECT_TRUE(hosted()["detail"].is_null());
  EXPECT_EQ(standin_.hosting().state(device_, kModel), "ready");
  // Ordered again, it stays as it is.
  EXPECT_EQ(order(true).first, 200);
  EXPECT_EQ(hosted()["state"], "ready");
  EXPECT_EQ(call("GET", "/api/v1/quorls/" + quorl_ + "/models").second,
            json::parse(R"({"models":[{"name":"tinyllama-1.1b","machines":["rig"]}]})"));
  const std::string file = dir_ / "models/tinyllama-1.1b.gguf";
  EXPECT_EQ(base::read_file(file).value_or(""), modelstore::Tiny().bytes);

  // Removed: the entry goes at once, the agent deletes the file.
  EXPECT_EQ(order(false).first, 204);
  EXPECT_TRUE(hosted().is_null());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(file); })) << log();
  EXPECT_EQ(call("GET", "/api/v1/quorls/" + quorl_ + "/models").second["models"], json::array());
  // The agent no longer holds it: removing it again is done all the same.
  EXPECT_EQ(order(false).first, 204);

  // Ordered anew: the earlier "ready" report is not taken for the new order.
  EXPECT_EQ(order(true).first, 200);
  EXPECT_NE(hosted()["state"], "ready");
}

TEST_F(ModelOrders, RefusalsAndSilenceBecomeTheServicesCodes) {
  const auto offered = offer();
  using Step = std::function<void(ModelOrders&)>;
  const Step nothing = [](ModelOrders&) {};
  const struct {
    const char* name;
    EnvChanges env;
    Step before_start, running;
    int status;
    std::string code;
    bool can_host;
  } cases[] = {
      {"no runtime",
       {{"TARNWICK_MODEL_RUNTIME", std::nullopt}},
       nothing,
       nothing,
       409,
       "no_runtime",
       false},
      {"a download host it does not allow",
       {{"TARNWICK_MODEL_HUB", std::nullopt}},
       nothing,
       nothing,
       409,
       "refused",
       true},
      {"a name the owner's own models use",
       {},
       [](ModelOrders& t) {
         ASSERT_TRUE(base::write_file_atomic(
             t.dir_ / "owner.json",
             R"([{"name":"tinyllama-1.1b","url":"http://127.0.0.1:9/","context_tokens":512}])"));
       },
       nothing,
       409,
       "taken",
       true},
      {"no answer in time",
       {},
       nothing,
       [](ModelOrders& t) {
         t.standin_.hosting().set_order_wait(500ms);
         ASSERT_EQ(::kill(t.pid_, SIGSTOP), 0);
       },
       504,
       "timeout",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "owner.json");
    c.before_start(*this);
    start(offered, c.env);
    EXPECT_EQ(machine()["can_host"], c.can_host);
    c.running(*this);
    const auto [status, body] = order(true);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(body["error"], c.code) << log();
    EXPECT_TRUE(hosted().is_null()) << "a refused order leaves no entry";
    stop();
    standin_.hosting().set_order_wait(30s);
    ASSERT_TRUE(standin_.wait_left(device_, 10s));
  }
}

TEST(ModelFileHooks, ServeTheFileOverHttpsWithRangesAndRefuseBadBodies) {
  Standin standin;
  ASSERT_TRUE(standin.start());
  httplib::Client http(standin.base_url());
  const auto& tiny = modelstore::Tiny();
  ASSERT_EQ(tiny.error, "");
  const json path = tiny.path;
  const struct {
    const char* name;
    std::string model;
    std::string body;
    int status;
  } refused[] = {
      {"a model the catalogue lacks", "no-such-model", json{{"path", path}}.dump(), 404},
      {"not an object", kModel, "[1]", 422},
      {"no path", kModel, "{}", 422},
      {"a negative hold", kModel, json{{"path", path}, {"hold_after", -1}}.dump(), 422},
      {"context tokens as text", kModel, json{{"path", path}, {"context_tokens", "512"}}.dump(),
       422},
      {"a file that is not there", kModel, R"({"path":"/nonexistent/model.gguf"})", 422},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = http.Post("/standin/model_files/" + c.model, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }

  const auto r = http.Post("/standin/model_files/" + std::string(kModel),
                           json{{"path", path}}.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200);
  const json offered = json::parse(r->body);
  EXPECT_EQ(offered["sha256"], modelstore::Sha256Hex(tiny.bytes));
  EXPECT_EQ(offered["size_bytes"], tiny.bytes.size());
  const std::string url = offered["url"];
  const std::string origin = url.substr(0, url.find('/', 8));
  ASSERT_TRUE(origin.starts_with("https://127.0.0.1:")) << url;

  httplib::Client files(origin);
  files.set_ca_cert_path(offered["ca_file"].get<std::string>().c_str());
  files.enable_server_certificate_verification(true);
  const std::string at = url.substr(origin.size());
  const auto whole = files.Get(at);
  ASSERT_TRUE(whole) << httplib::to_string(whole.error());
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == tiny.bytes);
  const auto rest = files.Get(at, {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  EXPECT_TRUE(rest->body == tiny.bytes.substr(1000));
  EXPECT_EQ(files.Get("/models/other.gguf")->status, 404);
}

}  // namespace
}  // namespace tarnwick::testing::standin
