#include "desktop/src/deletion/deletion.hpp"

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/session/test/signed_in.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/wallet.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::deletion {
namespace {

using session::failure_kinds;
using session::FakeTokenStore;
using session::kSignedInPassword;
using session::outcome;
using session::SignedIn;

using testing::living_in_group;
using testing::standin::Scripted;

constexpr const char* kMe = "/api/v1/me";
constexpr const char* kDeletion = "/api/v1/me/deletion";
constexpr const char* kPassword = kSignedInPassword;
constexpr const char* kSettings = R"({
  "quorl": {
    "id": "q-1",
    "name": "Home"
  },
  "rules": {
    "paused_by_hand": true
  },
  "no_crash_reports": true
})";

bool exists(const std::string& path) { return std::filesystem::exists(path); }

class DeletionTest : public SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    if (HasFatalFailure()) return;
    agent.program = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
    agent.folder = home / "tarnwick";
    agent.environment = {{"XDG_CONFIG_HOME", home.path()}};
    agent.stop_grace = std::chrono::milliseconds(2000);
    ASSERT_TRUE(base::make_dirs(agent.folder));
    ASSERT_TRUE(base::make_dirs(home / "app"));
    // This computer is one of the account's devices.
    pair_with(account);
    ASSERT_TRUE(base::write_file_atomic(settings_path(), kSettings));
    standin.clear_requests();
  }
  std::string agent_json() const { return agent.folder + "/agent.json"; }
  std::string account_of(std::string_view email) {
    for (const auto& a : standin.accounts().list()) {
      if (a.email == email) return a.id;
    }
    return {};
  }
  // This computer's identity names a new device of `owner` (as the agent
  // writes it; a stopped agent is known by its file).
  std::string pair_with(const std::string& owner) {
    const std::string device = standin.quorls().add_device(owner, "this-computer");
    EXPECT_TRUE(base::write_file_atomic(
        agent_json(), R"({"server":"x","device_id":")" + device + R"(","token":""})"));
    return device;
  }
  std::string settings_path() const { return home / "app/settings.json"; }
  std::string settings_text() const { return base::read_file(settings_path()).value_or("(none)"); }
  DeletionParts parts() { return DeletionParts{*session, agent, settings_path()}; }
  std::string signed_out() const {
    return R"({"signed_in":false,"account":null,"server":")" + standin.base_url() +
           R"(","offline":false})";
  }
  // Everything this computer keeps of the account is still there.
  void expect_untouched() {
    EXPECT_EQ(store->state().token, token);
    EXPECT_TRUE(session->account().has_value());
    EXPECT_TRUE(exists(agent_json()));
    EXPECT_EQ(settings_text(), kSettings);
  }

  testing::TempDir home;
  agent::Agent agent;
};

TEST_F(DeletionTest, DeletingLeavesNothingOfTheAccountOnThisComputer) {
  // A started agent, in a group with a child of its own.
  auto child = platform::Child::spawn({"/bin/sh", "-c", "sleep 60 & wait"});
  ASSERT_TRUE(child);
  const pid_t group = child->pid();
  agent.child = std::move(*child);
  for (int i = 0; i < 200 && living_in_group(group) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(base::write_file_atomic(agent.folder + "/control.json", "{}"));

  EXPECT_EQ(outcome(delete_account(ctx, parts(), "delete")), signed_out());
  // Whose computer this is was asked while the account still answered.
  ASSERT_EQ(sent(),
            (std::vector<std::string>{"GET /api/v1/devices", std::string("DELETE ") + kMe}));
  EXPECT_EQ(standin.requests()[1].method, "DELETE");
  EXPECT_EQ(standin.requests()[1].path, kMe);
  EXPECT_EQ(nlohmann::json::parse(standin.requests()[1].body),
            nlohmann::json::parse(R"({"confirm":"delete"})"));
  EXPECT_EQ(standin.requests()[1].header("Content-Type"), "application/json");
  EXPECT_TRUE(standin.accounts().list().empty()) << "gone at the service";

  EXPECT_FALSE(store->state().token) << "the sign-in";
  EXPECT_FALSE(session->account()) << "the cached account";
  EXPECT_FALSE(exists(agent_json())) << "the agent's enrolment";
  EXPECT_FALSE(agent.child.has_value());
  EXPECT_EQ(living_in_group(group), 0) << "the agent and its group are stopped";
  EXPECT_FALSE(exists(agent.folder + "/control.json"));
  const auto kept = pairing::settings_parse(settings_path());
  EXPECT_FALSE(kept.quorl) << "the joined quorl";
  EXPECT_TRUE(kept.rules.paused_by_hand) << "the rest of the settings stays";
  EXPECT_TRUE(kept.no_crash_reports);
}

TEST_F(DeletionTest, TheAgentAndTheSettingsFileAreBestEffort) {
  const struct {
    const char* name;
    std::string program;
    bool settings_writable;
  } cases[] = {
      {"no agent program", home / "missing/tarnwick-agent", true},
      {"a forget that fails", "/bin/false", true},
      {"a settings file that cannot be written", std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.accounts().add("bea@example.com", kPassword);
    ASSERT_TRUE(sign_in(ctx, *session, "bea@example.com", kPassword, "test"));
    pair_with(account_of("bea@example.com"));
    agent.program = c.program;
    std::string path = settings_path();
    if (!c.settings_writable) {
      // Its folder is a file.
      ASSERT_TRUE(base::write_file_atomic(home / "blocked", "x"));
      path = home / "blocked/settings.json";
    }
    EXPECT_EQ(outcome(delete_account(ctx, DeletionParts{*session, agent, path}, "delete")),
              signed_out());
    EXPECT_FALSE(store->state().token);
    EXPECT_FALSE(session->account());
    if (c.settings_writable) {
      EXPECT_FALSE(pairing::settings_parse(path).quorl);
    }
  }
}

// Ada paired this computer and signed out; Bea signs in here and deletes her
// own account. Ada's computer stays paired unless it is known to be Bea's.
TEST_F(DeletionTest, AnotherAccountsPairingOfThisComputerStays) {
  bool forgot = false;
  DeletionParts watched = parts();
  watched.forget = [&](agent::Agent&) { forgot = true; };
  const std::string adas = base::read_file(agent_json()).value();
  const struct {
    const char* name;
    std::string identity;  // agent.json; "" keeps Ada's
    std::optional<Scripted> devices;
  } cases[] = {
      {"the device is Ada's", "", std::nullopt},
      {"an identity that names no device", R"({"server":"x"})", std::nullopt},
      {"an identity that cannot be read", "{", std::nullopt},
      {"the account's devices cannot be listed", "", Scripted{.status = 503, .body = "{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    ASSERT_TRUE(base::write_file_atomic(agent_json(), c.identity.empty() ? adas : c.identity));
    standin.accounts().add("bea@example.com", kPassword);
    ASSERT_TRUE(sign_in(ctx, *session, "bea@example.com", kPassword, "test"));
    standin.quorls().add_device(account_of("bea@example.com"), "beas-phone");
    if (c.devices) standin.script("GET", "/api/v1/devices", *c.devices);
    EXPECT_EQ(outcome(delete_account(ctx, watched, "delete")), signed_out());
    EXPECT_TRUE(account_of("bea@example.com").empty()) << "Bea's account is gone";
    EXPECT_FALSE(store->state().token);
    EXPECT_FALSE(forgot) << "the agent keeps this computer's identity";
    EXPECT_TRUE(exists(agent_json()));
    EXPECT_EQ(settings_text(), kSettings) << "the joined quorl is Ada's";
  }
  // Bea's own pairing of this computer goes with her account.
  standin.clear_scripts();
  standin.accounts().add("bea@example.com", kPassword);
  ASSERT_TRUE(sign_in(ctx, *session, "bea@example.com", kPassword, "test"));
  pair_with(account_of("bea@example.com"));
  EXPECT_EQ(outcome(delete_account(ctx, watched, "delete")), signed_out());
  EXPECT_TRUE(forgot);
  EXPECT_FALSE(pairing::settings_parse(settings_path()).quorl);
}

TEST_F(DeletionTest, NothingHappensUnlessConfirmedAndSignedIn) {
  for (const std::string& confirm :
       std::vector<std::string>{"Delete", "delete ", " delete", "", "DELETE", "delete\n",
                                "d\xC3\xA9lete", std::string("delete\0", 7)}) {
    SCOPED_TRACE(confirm);
    const int reads = store->state().reads;
    EXPECT_EQ(outcome(delete_account(ctx, parts(), confirm)), "not_confirmed/0");
    EXPECT_EQ(store->state().reads, reads) << "the credential store is not read";
  }
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(delete_account(ctx, parts(), "delete")), "unauthenticated/401");
  EXPECT_EQ(outcome(deletion_view(ctx, *session)), "unauthenticated/401");
  store->change([](FakeTokenStore::State& s) { s.fail_read = true; });
  EXPECT_EQ(outcome(delete_account(ctx, parts(), "delete")), "credential_store/0");
  EXPECT_EQ(outcome(deletion_view(ctx, *session)), "credential_store/0");
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_EQ(standin.accounts().list().size(), 1u);
  EXPECT_TRUE(exists(agent_json()));
  EXPECT_EQ(settings_text(), kSettings);
}

TEST_F(DeletionTest, ARefusedDeletionChangesNothingHere) {
  bool forgot = false;
  DeletionParts watched = parts();
  watched.forget = [&](agent::Agent&) { forgot = true; };
  for (const auto& k : failure_kinds(R"({"ok":true})")) {
    SCOPED_TRACE(k.name);
    standin.clear_scripts();
    standin.script("DELETE", kMe, k.reply);
    standin.script("GET", kDeletion, k.reply);
    EXPECT_EQ(outcome(delete_account(ctx, watched, "delete")), k.want);
    EXPECT_EQ(outcome(deletion_view(ctx, *session)), k.want);
    expect_untouched();
    EXPECT_FALSE(forgot);
  }
  // The service's own refusal while credits are held.
  standin.clear_scripts();
  standin.wallets().set_balances(account, {.held = 1});
  EXPECT_EQ(outcome(delete_account(ctx, watched, "delete")), "account_busy/409");
  expect_untouched();
}

TEST_F(DeletionTest, ATokenThatCannotBeDeletedStopsEverythingAfterIt) {
  bool forgot = false;
  DeletionParts watched = parts();
  watched.forget = [&](agent::Agent&) { forgot = true; };
  store->change([](FakeTokenStore::State& s) { s.fail_remove = true; });
  EXPECT_EQ(outcome(delete_account(ctx, watched, "delete")), "credential_store/0");
  EXPECT_TRUE(standin.accounts().list().empty()) << "the account is gone at the service";
  expect_untouched();
  EXPECT_FALSE(forgot);
}

TEST_F(DeletionTest, TheDeletionRecord) {
  const std::string none = R"({"can_delete":true,"reasons":[],"detail":null,)"
                           R"("forfeits":{"purchased":0,"promotional":0}})";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"can_delete":true})", none},
      {R"([true])", none},
      {R"({"can_delete":false,"reasons":["held","payout"],"detail":"Wait.","x":1,)"
       R"("forfeits":{"purchased":-9223372036854775808,"promotional":-2,"y":null}})",
       R"({"can_delete":false,"reasons":["held","payout"],"detail":"Wait.",)"
       R"("forfeits":{"purchased":-9223372036854775808,"promotional":-2}})"},
      {R"([false,[],null,[5]])",
       R"({"can_delete":false,"reasons":[],"detail":null,"forfeits":{"purchased":5,"promotional":0}})"},
      {R"({})", "bad_answer/0"},
      {R"({"can_delete":null})", "bad_answer/0"},
      {R"({"can_delete":"true"})", "bad_answer/0"},
      {R"({"can_delete":true,"reasons":null})", "bad_answer/0"},
      {R"({"can_delete":true,"reasons":[1]})", "bad_answer/0"},
      {R"({"can_delete":true,"detail":7})", "bad_answer/0"},
      {R"({"can_delete":true,"forfeits":null})", "bad_answer/0"},
      {R"({"can_delete":true,"forfeits":{"purchased":1.5}})", "bad_answer/0"},
      {R"({"can_delete":true,"forfeits":{"purchased":1.0}})", "bad_answer/0"},
      {R"({"can_delete":true,"forfeits":{"promotional":9223372036854775808}})", "bad_answer/0"},
      {R"({"can_delete":true,"can_delete":true})", "bad_answer/0"},
      {R"([])", "bad_answer/0"},
      {R"([true,[],null,{},1])", "bad_answer/0"},
      {"", "bad_answer/0"},
      {R"({"can_delete":true,"detail":")" + std::string(10u << 20, 'x'), "bad_answer/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    standin.clear_scripts();
    standin.script("GET", kDeletion, Scripted{.status = 200, .body = c.body});
    EXPECT_EQ(outcome(deletion_view(ctx, *session)), c.want);
  }
  // And as the stand-in works it out from the wallet.
  standin.clear_scripts();
  standin.wallets().set_balances(account, {.purchased = 1200, .promotional = 300, .held = 5});
  EXPECT_EQ(
      outcome(deletion_view(ctx, *session)),
      R"({"can_delete":false,"reasons":["credits_held"],"detail":"Credits are held for a booking.",)"
      R"("forfeits":{"purchased":1200,"promotional":300}})");
  expect_untouched();
}

}  // namespace
}  // namespace tarnwick::desktop::deletion
