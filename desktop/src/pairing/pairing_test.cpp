// Pairing, joining and unpairing end to end: the real tarnwick-agent enrols
// with the stand-in service and connects to it, its token sealed in a real
// gnome-keyring on a private bus; the session token sits in the fake store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "desktop/src/api/account.hpp"
#include "desktop/src/pairing/commands.hpp"
#include "desktop/src/session/test/fake_token_store.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/keyring_env.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::pairing {
namespace {

using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick::testing::living_in_group;
using tarnwick::testing::TempDir;
using tarnwick::testing::standin::Scripted;
using tarnwick::testing::standin::Standin;
using namespace std::chrono_literals;

const auto* const keyring = tarnwick::testing::KeyringEnvironment::Install();

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
const std::string kFake = std::string(TARNWICK_BIN_DIR) + "/../tests/tarnwick-fake-agent";

struct NoInputs final : rules::RuleInputs {
  std::optional<std::uint64_t> idle_seconds() override { return std::nullopt; }
  rules::PowerSource power() override { return rules::PowerSource::unknown; }
  int minute_of_day() override { return 0; }
};

// A signed-in account at the stand-in, this computer's folders, and the agent.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    service_.accounts().add("ada@example.com", "correct horse battery");
    auto api = api::make_service(service_.base_url() + "/api/v1");
    auto opened = api::session_create(base::Context::background(), api, "ada@example.com",
                                      "correct horse battery", "lab");
    ASSERT_TRUE(opened);
    account_ = opened->account.id;
    store_ = std::make_shared<session::FakeTokenStore>(opened->session_token);
    session_ = std::make_unique<session::Session>(api, store_);
    agent_.program = kAgent;
    agent_.folder = home_ / "config/tarnwick";
    agent_.control = std::make_shared<const base::http::Client>(
        base::http::Options{.timeout = 5s, .no_proxy = true});
    agent_.stop_grace = 2s;
    service_.clear_requests();
  }
  void TearDown() override {
    agent::agent_stop(agent_);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  api::CommandResult pair(std::string_view name, WaitTiming timing = {.limit = 60s}) {
    return pairing::pair(ctx_, *session_, agent_, settings_, name, timing);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  pid_t child_pid() {
    std::lock_guard lock(agent_.child_mu);
    return agent_.child ? agent_.child->pid() : -1;
  }

  Standin service_;
  TempDir home_;
  std::string settings_ = home_ / "data/app/settings.json";
  std::string account_;
  std::shared_ptr<session::FakeTokenStore> store_;
  std::unique_ptr<session::Session> session_;
  agent::Agent agent_;
  NoInputs inputs_;
  shell::KeptLine line_{"Starting\u2026"};
  base::Context ctx_ = base::Context::background();
};

TEST_F(Pairing, AnAccountWithoutQuorlsGetsMyQuorlAndUnpairingLeavesNothingRunning) {
  auto paired = pair("  rig-1 ");
  ASSERT_TRUE(paired) << paired.error().code;
  const auto quorls = service_.quorls().of_account(account_);
  ASSERT_EQ(quorls.size(), 1u);
  EXPECT_EQ(quorls[0].name, "My quorl");
  ASSERT_EQ(quorls[0].devices.size(), 1u);
  const std::string device = quorls[0].devices[0];
  EXPECT_EQ(paired->dump(), R"({"device_id":")" + device + R"(","quorl":{"id":")" + quorls[0].id +
                                R"(","name":"My quorl"},"choose":[]})");
  EXPECT_EQ(settings_parse(settings_).quorl, (Quorl{quorls[0].id, "My quorl"}));
  const auto requests = service_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/api/v1/enrollment_codes");
  EXPECT_EQ(json::parse(requests[0].body), json({{"names", {"rig-1"}}})) << "trimmed";
  ASSERT_EQ(service_.devices().size(), 1u);
  EXPECT_EQ(service_.devices()[0].name, "rig-1");
  EXPECT_TRUE(service_.wait_joined(device, 60s)) << "the agent we started connected";

  // Pairing again on the enrolled computer asks for no code and ignores the name.
  service_.clear_requests();
  auto again = pair("");
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"GET /api/v1/quorls", "PUT /api/v1/quorls/" + quorls[0].id +
                                                                "/devices/" + device}));

  // Taken off the account at the service: its token opens nothing any more.
  ASSERT_TRUE(api::delete_device(ctx_, session_->service(), *store_->state().token, device));
  EXPECT_TRUE(service_.wait_left(device, 60s));
  EXPECT_TRUE(service_.devices().empty());
  EXPECT_TRUE(service_.quorls().of_account(account_)[0].devices.empty());
  // The agent tries again after its backoff and is refused at the upgrade.
  const auto tried_again = [&] {
    const auto r = service_.requests();
    const auto deleted = std::find_if(r.begin(), r.end(), [](const auto& q) {
      return q.method == "DELETE" && q.path.starts_with("/api/v1/devices/");
    });
    return std::any_of(deleted, r.end(),
                       [](const auto& q) { return q.path == "/device/websocket"; });
  };
  EXPECT_TRUE(eventually(tried_again, 60s)) << "the agent tried again";
  EXPECT_FALSE(service_.wait_joined(device, 0s)) << "the agent's reconnects are refused";

  const pid_t ours = child_pid();
  ASSERT_GT(ours, 0);
  store_->change([](auto& s) { s.token.reset(); });  // unpair needs no sign-in
  service_.clear_requests();
  auto view = unpair(agent_, line_, settings_, inputs_);
  ASSERT_TRUE(view) << view.error().code;
  EXPECT_EQ((*view)["agent"]["enrolled"], false);
  EXPECT_EQ((*view)["agent"]["status"], nullptr);
  EXPECT_EQ((*view)["agent"]["trouble"], nullptr);
  EXPECT_EQ((*view)["quorl"], nullptr);
  EXPECT_EQ(living_in_group(ours), 0) << "no agent left running";
  EXPECT_NE(::access((agent_.folder + "/agent.json").c_str(), F_OK), 0) << "no identity left";
  EXPECT_EQ(settings_parse(settings_).quorl, std::nullopt);
  EXPECT_TRUE(service_.requests().empty()) << "the service is not told";
  EXPECT_EQ(line_.text(), "This computer is not in a quorl yet");
  EXPECT_EQ(child_pid(), -1);
}

TEST_F(Pairing, OneQuorlIsJoinedAndTwoAreOfferedThenJoinedByChoice) {
  const std::string only = service_.quorls().add(account_, "Lab");
  auto paired = pair("rig-2");
  ASSERT_TRUE(paired) << paired.error().code;
  EXPECT_EQ((*paired)["quorl"], json({{"id", only}, {"name", "Lab"}}));
  EXPECT_EQ(settings_parse(settings_).quorl, (Quorl{only, "Lab"}));

  const std::string second = service_.quorls().add(account_, "Home");
  Settings before = settings_parse(settings_);
  auto offered = pair("");
  ASSERT_TRUE(offered) << offered.error().code;
  EXPECT_EQ((*offered)["quorl"], nullptr);
  EXPECT_EQ((*offered)["choose"],
            json::array({{{"id", only}, {"name", "Lab"}}, {{"id", second}, {"name", "Home"}}}));
  EXPECT_EQ(settings_parse(settings_), before) << "nothing joined, the file untouched";

  // A refused join writes nothing; an accepted one stores the quorl as sent.
  const std::string device = (*offered)["device_id"];
  const std::string put = "/api/v1/quorls/" + second + "/devices/" + device;
  service_.script("PUT", put,
                  Scripted{.status = 409, .body = R"({"error":"not_a_host"})", .times = 1});
  auto refused = join_quorl(ctx_, *session_, agent_, settings_, Quorl{second, "Home"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (api::Failure{"not_a_host", 409, std::nullopt}));
  EXPECT_EQ(settings_parse(settings_), before);
  service_.clear_requests();
  EXPECT_EQ(join_quorl(ctx_, *session_, agent_, settings_, Quorl{"bad/id", "X"}).error().code,
            "bad_answer");
  EXPECT_TRUE(service_.requests().empty()) << "a bad id is never sent";
  auto joined = join_quorl(ctx_, *session_, agent_, settings_, Quorl{second, "Our home "});
  ASSERT_TRUE(joined) << joined.error().code;
  EXPECT_EQ(*joined, nullptr);
  EXPECT_EQ(settings_parse(settings_).quorl, (Quorl{second, "Our home "}));
  EXPECT_EQ(service_.quorls().of_account(account_)[1].devices, std::vector<std::string>{device});
}

TEST_F(Pairing, RefusalsBeforeEnrolmentSendNothingAndAnAgentThatStaysSilentEndsTheWait) {
  const std::vector<std::string> refused{
      "", "   ", "-rig", ".rig", "_rig", "my rig", "a/b", "B\xc3\xbcro", std::string(41, 'a')};
  for (const std::string& name : refused) {
    auto got = pair(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().code, "bad_name") << name;
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(device_name_check("a"));
  EXPECT_TRUE(device_name_check("R2.d-2_x"));
  EXPECT_TRUE(device_name_check(std::string(40, 'z')));

  const std::string token = *store_->state().token;
  store_->change([](auto& s) { s.token.reset(); });
  EXPECT_EQ(pair("rig").error(), (api::Failure{"unauthenticated", 401, std::nullopt}));
  store_->change([](auto& s) { s.fail_read = true; });
  EXPECT_EQ(pair("rig").error().code, "credential_store");
  store_->change([&](auto& s) {
    s.fail_read = false;
    s.token = token;
  });
  agent_.program = home_ / "absent";
  EXPECT_EQ(pair("rig").error().code, "no_agent");
  EXPECT_TRUE(service_.requests().empty());

  // Unreadable code replies enrol nothing.
  agent_.program = kAgent;
  for (const char* body :
       {R"({"codes":[]})", R"({"codes":null})", "", R"({"codes":[{}]})", R"([[["x"]], 1])"}) {
    service_.script("POST", "/api/v1/enrollment_codes",
                    Scripted{.status = 201, .body = body, .times = 1});
    EXPECT_EQ(pair("rig").error().code, "bad_answer") << body;
  }
  EXPECT_TRUE(service_.devices().empty());

  // The fake agent enrols but never answers: "agent_silent" once the wait is over.
  const std::string plan = home_ / "plan.json";
  ASSERT_TRUE(base::write_file_atomic(
      plan, json({{"folder", agent_.folder}, {"connect", {{"control", "none"}}}}).dump()));
  ASSERT_TRUE(base::make_dirs(agent_.folder));
  agent_.program = kFake;
  agent_.environment = {{"TARNWICK_FAKE_AGENT_PLAN", plan}};
  auto silent = pair("rig", WaitTiming{.limit = 900ms, .every = 300ms});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, "agent_silent");
  EXPECT_TRUE(agent::agent_is_enrolled(agent_.folder)) << "the enrolment stays";
  EXPECT_EQ(join_quorl(ctx_, *session_, agent_, settings_, Quorl{"q-1", "x"}).error().code,
            "agent_silent");
}

}  // namespace
}  // namespace tarnwick::desktop::pairing
