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

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/start.hpp"
#include "desktop/src/lib/test/app.hpp"
#include "desktop/src/lib/test/bridge_host.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/session/session.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/identity.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/standin.hpp"
#include "testing/standin/wallet.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/keyring_env.hpp"
#include "testing/tools/process.hpp"

extern char** environ;

namespace tarnwick::desktop::lib {
namespace {

using tarnwick::testing::EnvChanges;
using tarnwick::testing::TempDir;
using tarnwick::testing::standin::Identities;
using tarnwick::testing::standin::Scripted;
using tarnwick::testing::standin::Standin;
using tarnwick::testing::standin::Wallets;

// libsecret keeps its first connection for the life of the process, so the
// whole binary shares one private keyring.
const auto* const keyring = tarnwick::testing::KeyringEnvironment::Install();

constexpr const char* kPassword = "correct horse battery";

using test::Answer;
using test::TestApp;

Answer resolved(std::string text) { return {true, std::move(text)}; }
Answer rejected(std::string text) { return {false, std::move(text)}; }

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

Answer dispatch(TestApp& app, const std::string& name, const std::string& args = "{}") {
  return test::call(app, name, args).value_or(rejected("(not handled)"));
}

// This process's dispatcher, with the application's folders in a fresh place
// and the stand-in as the service.
struct InProcess {
  Folders folders;
  Standin standin;
  std::string server;
  std::optional<TestApp> app;

  bool start() {
    for (const auto& [k, v] : folders.env()) {
      if (k != "HOME") ::setenv(k.c_str(), v->c_str(), 1);
    }
    if (!standin.start()) return false;
    server = standin.base_url();
    ::setenv("TARNWICK_SERVER", server.c_str(), 1);
    app.emplace();
    manage_first_states(app->states());
    return true;
  }
};

TEST(AccountCommands, TheWholeFlowThroughTheDispatcher) {
  InProcess here;
  ASSERT_TRUE(here.start());
  auto& [folders, standin, server, app] = here;
  const auto call = [&](const std::string& name, const std::string& args = "{}") {
    return dispatch(*app, name, args);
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

// What the owner's commands expect of an account at the stand-in, and of
// this computer: an enrolled agent and a joined quorl.
constexpr const char* kJoined =
    R"({"quorl":{"id":"q-1","name":"Home"},"rules":{},"no_crash_reports":false})";
constexpr const char* kKey = "0b7d4c55-9e1a-3d2f-8b6a-7c106f1c2a9e";

void fill_account(Standin& standin, const std::string& id) {
  standin.wallets().set_balances(id, {.purchased = 1500,
                                      .promotional = 250,
                                      .held = 0,
                                      .pending_earnings = 90,
                                      .settled_earnings = 7000});
  standin.identities().set(
      id, Identities::Record{true, "document", false,
                             Identities::Check{"chk-1", "pending", "passport", "", "2026-12-15"}});
}

const std::string kWalletAfter =
    R"({"wallet":{"balances":{"purchased":4000,"promotional":250,"held":0,"pending_earnings":90,)"
    R"("settled_earnings":4500},"spendable":4250,"subcredits_per_credit":1000,"repeat":null},)";
const std::string kWithdrawn =
    R"({"required":true,"method":"document","verified":false,"check":{"id":"chk-1",)"
    R"("status":"withdrawn","method":"passport","reason":null,"submitted_at":"2026-12-15"}})";
const std::string kCanDelete =
    R"({"can_delete":true,"reasons":[],"detail":null,"forfeits":{"purchased":4000,"promotional":250}})";

// This computer's states: the agent program (not running) and the settings file.
struct ComputerStates {
  std::shared_ptr<agent::Agent> agent;
  std::string settings;
};

ComputerStates manage_computer(InProcess& here) {
  auto agent = std::make_shared<agent::Agent>();
  agent->program = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
  agent->folder = here.folders.home / "config/tarnwick";
  here.app->states().manage(agent);
  std::string settings = here.folders.home / "config/app/settings.json";
  here.app->states().manage(
      std::make_shared<pairing::SettingsFile>(pairing::SettingsFile{settings}));
  return {agent, settings};
}

// The shell's own plain-text refusal of the arguments: the body never ran.
bool refused_by_shell(const Answer& a) {
  const auto text = nlohmann::json::parse(a.text, nullptr, false);
  return !a.ok && text.is_string() && text.get<std::string>().starts_with("invalid args");
}

TEST(AccountCommands, TheOwnersCommandsThroughTheDispatcher) {
  InProcess here;
  ASSERT_TRUE(here.start());
  const auto [agent, settings] = manage_computer(here);
  ASSERT_TRUE(base::make_dirs(agent->folder));
  ASSERT_TRUE(base::make_dirs(here.folders.home / "config/app"));
  ASSERT_TRUE(base::write_file_atomic(agent->folder + "/agent.json", R"({"device_id":"dev-1"})"));
  ASSERT_TRUE(base::write_file_atomic(settings, kJoined));
  const auto call = [&](const std::string& name, const std::string& args = "{}") {
    return dispatch(*here.app, name, args);
  };
  const auto refused = [&](const std::string& name, const std::string& args) {
    return refused_by_shell(call(name, args));
  };

  // Signed out, each of them answers the guard's failure and sends nothing.
  const std::string unauthenticated = R"({"code":"unauthenticated","status":401,"retry_ms":null})";
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"wallet_view", "{}"},
           {"wallet_convert", R"({"amount":0,"key":"x"})"},
           {"identity_view", "{}"},
           {"identity_cancel", R"({"checkId":"chk-1"})"},
           {"deletion_view", "{}"},
           {"delete_account", R"({"confirm":"delete"})"}}) {
    EXPECT_EQ(call(name, args), rejected(unauthenticated)) << name;
  }
  EXPECT_TRUE(here.standin.requests().empty());

  ASSERT_TRUE(call("sign_up", R"({"email":"ada@example.com","password":")" +
                                  std::string(kPassword) + R"(","displayName":""})")
                  .ok);
  const std::string id = here.standin.accounts().list()[0].id;
  fill_account(here.standin, id);
  // This computer is the owner's: its identity names a device of the account.
  ASSERT_TRUE(base::write_file_atomic(
      agent->folder + "/agent.json",
      R"({"device_id":")" + here.standin.quorls().add_device(id, "this-computer") + "\"}"));
  const auto token = stored_token();
  ASSERT_TRUE(token && token->starts_with("tws_"));

  // The wallet: amounts exactly as the service wrote them.
  const Answer viewed = call("wallet_view");
  EXPECT_TRUE(viewed.ok);
  EXPECT_TRUE(viewed.text.starts_with(
      R"({"wallet":{"balances":{"purchased":1500,"promotional":250,"held":0,"pending_earnings":90,)"
      R"("settled_earnings":7000},"spendable":1750,"subcredits_per_credit":1000,"repeat":null},)"
      R"("history":[])"))
      << viewed.text;
  EXPECT_TRUE(refused("wallet_convert", R"({"amount":-1,"key":"12345678"})"));
  EXPECT_TRUE(refused("wallet_convert", R"({"amount":2.5,"key":"12345678"})"));
  EXPECT_TRUE(refused("wallet_convert", R"({"amount":25,"key":12345678})"));
  EXPECT_EQ(call("wallet_convert", R"({"amount":0,"key":"12345678"})"),
            rejected(R"({"code":"invalid_amount","status":0,"retry_ms":null})"));
  const Answer converted =
      call("wallet_convert", R"({"amount":2500,"key":")" + std::string(kKey) + "\"}");
  EXPECT_TRUE(converted.ok && converted.text.starts_with(kWalletAfter + R"("history":[{)"))
      << converted.text;
  EXPECT_EQ(here.standin.wallets().balances(id).settled_earnings, 4500);

  // The identity check.
  EXPECT_EQ(call("identity_cancel", R"({"checkId":"chk_1"})"),
            rejected(R"({"code":"invalid","status":0,"retry_ms":null})"));
  EXPECT_TRUE(refused("identity_cancel", R"({"check_id":"chk-1"})"));
  EXPECT_EQ(call("identity_cancel", R"({"checkId":"chk-1"})"), resolved(kWithdrawn));
  EXPECT_EQ(call("identity_view"), resolved(kWithdrawn));

  // The deletion.
  EXPECT_EQ(call("deletion_view"), resolved(kCanDelete));
  EXPECT_TRUE(refused("delete_account", R"({"confirm":true})"));
  here.standin.clear_requests();
  EXPECT_EQ(call("delete_account", R"({"confirm":"Delete"})"),
            rejected(R"({"code":"not_confirmed","status":0,"retry_ms":null})"));
  EXPECT_TRUE(here.standin.requests().empty());
  EXPECT_TRUE(stored_token() == token);

  EXPECT_EQ(call("delete_account", R"({"confirm":"delete"})"),
            resolved(view(false, "null", here.server, false)));
  EXPECT_TRUE(here.standin.accounts().list().empty());
  EXPECT_FALSE(stored_token()) << "the keyring item";
  EXPECT_FALSE(here.app->states().get<session::Session>()->account()) << "the cached account";
  EXPECT_FALSE(std::filesystem::exists(agent->folder + "/agent.json")) << "the agent's enrolment";
  EXPECT_FALSE(pairing::settings_parse(settings).quorl) << "the joined quorl";
  EXPECT_FALSE(here.folders.holds_any({*token, id, "ada@example.com"}));
}

TEST(AccountCommands, TheFleetCommandsThroughTheDispatcher) {
  InProcess here;
  ASSERT_TRUE(here.start());
  const auto [agent, settings] = manage_computer(here);
  const auto call = [&](const std::string& name, const std::string& args = "{}") {
    return dispatch(*here.app, name, args);
  };
  const auto refused = [&](const std::string& name, const std::string& args) {
    return refused_by_shell(call(name, args));
  };
  const std::string unauthenticated = R"({"code":"unauthenticated","status":401,"retry_ms":null})";
  EXPECT_EQ(call("quorl_create", R"({"name":""})"), rejected(unauthenticated));
  EXPECT_EQ(call("enrollment_codes", R"({"count":0})"), rejected(unauthenticated));
  EXPECT_TRUE(here.standin.requests().empty());

  ASSERT_TRUE(call("sign_up", R"({"email":"ada@example.com","password":")" +
                                  std::string(kPassword) + R"(","displayName":""})")
                  .ok);
  const std::string account = here.standin.accounts().list()[0].id;
  const std::string rig = here.standin.quorls().add_device(account, "rig");

  EXPECT_EQ(call("quorl_create", R"({"name":" \t "})"),
            rejected(R"({"code":"bad_label","status":0,"retry_ms":null})"));
  const Answer made = call("quorl_create", R"({"name":"  Render farm "})");
  ASSERT_EQ(here.standin.quorls().of_account(account).size(), 1u) << made.text;
  const std::string q = here.standin.quorls().of_account(account)[0].id;
  EXPECT_EQ(made, resolved(R"({"quorls":[{"id":")" + q +
                           R"(","name":"Render farm","public":false,"machines":[]}],)"
                           R"("this_device":null})"));
  EXPECT_TRUE(refused("quorl_rename", R"({"quorl_id":")" + q + R"(","name":"Lab"})"));
  EXPECT_TRUE(refused("quorl_member", R"({"quorlId":")" + q + R"(","deviceId":"d","add":1})"));
  const Answer in =
      call("quorl_member", R"({"quorlId":")" + q + R"(","deviceId":")" + rig + R"(","add":true})");
  EXPECT_TRUE(in.ok && in.text.find(R"("device_id":")" + rig + "\"") != std::string::npos)
      << in.text;
  EXPECT_TRUE(call("quorl_rename", R"({"quorlId":")" + q + R"(","name":"Lab"})").ok);
  EXPECT_EQ(here.standin.quorls().of_account(account)[0].name, "Lab");

  EXPECT_EQ(call("device_rename", R"({"deviceId":")" + rig + R"(","name":" Big rig "})"),
            resolved(R"({"devices":[{"id":")" + rig +
                     R"(","kind":"computer","name":"Big rig","platform":"linux",)"
                     R"("approval":"approved","online":false,"state":null,"last_seen_at":null}],)"
                     R"("this_device":null})"));
  EXPECT_TRUE(refused("enrollment_codes", R"({"count":2.5})"));
  EXPECT_TRUE(refused("enrollment_codes", R"({"count":-1})"));
  EXPECT_EQ(call("enrollment_codes", R"({"count":11})"),
            rejected(R"({"code":"invalid","status":0,"retry_ms":null})"));
  const Answer codes = call("enrollment_codes", R"({"count":2})");
  const auto listed = nlohmann::json::parse(codes.text, nullptr, false);
  EXPECT_TRUE(codes.ok && listed.is_array() && listed.size() == 2u) << codes.text;

  EXPECT_EQ(call("device_remove", R"({"deviceId":")" + rig + "\"}"),
            resolved(R"({"devices":[],"this_device":null})"));
  EXPECT_EQ(call("quorl_delete", R"({"quorlId":")" + q + "\"}"),
            resolved(R"({"quorls":[],"this_device":null})"));
  EXPECT_EQ(call("devices_view"), resolved(R"({"devices":[],"this_device":null})"));
  EXPECT_EQ(call("quorls_view"), resolved(R"({"quorls":[],"this_device":null})"));
}

// ---- through tarnwick-bridge-host ----

// The bridge host, started with the application's folders and service address.
// The bridge host, its calls' answers read as the page's bridge reads them.
class BridgeHost : public tarnwick::desktop::lib::test::BridgeHost {
 public:
  using tarnwick::desktop::lib::test::BridgeHost::BridgeHost;

  // One call as the page's bridge makes it.
  Answer invoke(const std::string& cmd, const std::string& args = "{}") {
    bool answered = false;
    const auto text = answer(cmd, args, &answered);
    if (!answered) return rejected("(the host did not answer)");
    if (text) {
      const auto reply = nlohmann::ordered_json::parse(*text, nullptr, false);
      if (reply.is_object()) {
        const bool ok = reply.value("ok", false);
        return Answer{ok, reply.value(ok ? "value" : "error", nlohmann::ordered_json()).dump()};
      }
    }
    return rejected("(no answer line)");
  }
};

// The stand-in as the service of bridge hosts started with fresh folders.
struct Hosted {
  Folders folders;
  Standin standin;
  std::string server;
  EnvChanges env;

  bool start() {
    if (!standin.start()) return false;
    server = standin.base_url();
    env = folders.env();
    env["TARNWICK_SERVER"] = server;
    return true;
  }
};

TEST(AccountCommands, TheSameFlowThroughTheBridgeHostAndAcrossARestart) {
  Hosted here;
  ASSERT_TRUE(here.start());
  auto& [folders, standin, server, env] = here;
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

TEST(AccountCommands, TheWalletAndTheDeletionThroughTheBridgeHost) {
  Hosted here;
  ASSERT_TRUE(here.start());
  EnvChanges env = here.env;
  env["TARNWICK_AGENT"] = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
  const std::string config = here.folders.home / "config";
  const std::string agent_json = config + "/tarnwick/agent.json";
  const std::string settings =
      config + "/" + std::string(config::app_identifier()) + "/settings.json";
  ASSERT_TRUE(base::make_dirs(config + "/tarnwick"));
  ASSERT_TRUE(base::make_dirs(config + "/" + std::string(config::app_identifier())));
  ASSERT_TRUE(base::write_file_atomic(agent_json, R"({"device_id":"dev-1"})"));
  ASSERT_TRUE(base::write_file_atomic(settings, kJoined));

  BridgeHost host(env);
  ASSERT_TRUE(host.ok()) << "the bridge host did not start";
  ASSERT_TRUE(host.invoke("sign_up", R"({"email":"ada@example.com","password":")" +
                                         std::string(kPassword) + R"(","displayName":""})")
                  .ok);
  const std::string id = here.standin.accounts().list()[0].id;
  fill_account(here.standin, id);
  ASSERT_TRUE(base::write_file_atomic(
      agent_json,
      R"({"device_id":")" + here.standin.quorls().add_device(id, "this-computer") + "\"}"));
  const auto token = stored_token();

  const Answer converted =
      host.invoke("wallet_convert", R"({"amount":2500,"key":")" + std::string(kKey) + "\"}");
  EXPECT_TRUE(converted.ok && converted.text.starts_with(kWalletAfter)) << converted.text;
  EXPECT_EQ(host.invoke("identity_cancel", R"({"checkId":"chk-1"})"), resolved(kWithdrawn));
  EXPECT_EQ(host.invoke("deletion_view"), resolved(kCanDelete));
  EXPECT_EQ(host.invoke("delete_account", R"({"confirm":"delete "})"),
            rejected(R"({"code":"not_confirmed","status":0,"retry_ms":null})"));
  EXPECT_TRUE(std::filesystem::exists(agent_json));

  EXPECT_EQ(host.invoke("delete_account", R"({"confirm":"delete"})"),
            resolved(view(false, "null", here.server, false)));
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(std::filesystem::exists(agent_json));
  EXPECT_FALSE(pairing::settings_parse(settings).quorl);
  EXPECT_EQ(host.invoke("session_view"), resolved(view(false, "null", here.server, false)));
  EXPECT_EQ(host.invoke("wallet_view"),
            rejected(R"({"code":"unauthenticated","status":401,"retry_ms":null})"));
  ASSERT_TRUE(token);
  EXPECT_FALSE(here.folders.holds_any({*token, id, "ada@example.com"}));
}

// Asking a model as the page does: its pieces on the call's channel, in
// order, before the answer; and stopped mid-stream by another call.
TEST(AccountCommands, AskStreamsThroughTheBridgeHostAndStops) {
  Hosted here;
  ASSERT_TRUE(here.start());
  const std::string settings =
      here.folders.home / "config" + "/" + std::string(config::app_identifier()) + "/settings.json";
  BridgeHost host(here.env);
  ASSERT_TRUE(host.ok()) << "the bridge host did not start";
  ASSERT_TRUE(host.invoke("sign_up", R"({"email":"ada@example.com","password":")" +
                                         std::string(kPassword) + R"(","displayName":""})")
                  .ok);
  const std::string quorl = here.standin.quorls().add(here.standin.accounts().list()[0].id, "Home");
  ASSERT_TRUE(base::make_dirs(std::filesystem::path(settings).parent_path().string()));
  pairing::Settings joined;
  joined.quorl = api::Quorl{quorl, "Home"};
  ASSERT_TRUE(pairing::settings_write(settings, joined));

  const auto ask_args = [](const std::string& model, const std::string& words) {
    return nlohmann::json{{"model", model},
                          {"messages", {{{"role", "user"}, {"content", words}}}},
                          {"pieces", {{"__TARNWICK_CHANNEL__", 7}}},
                          {"guest", nullptr}}
        .dump();
  };
  const auto got = host.lines("ask", ask_args("standin-slow", "one two three four"));
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> words{"one ", "two ", "three ", "four"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(got[i]["c"], 7);
    EXPECT_EQ(got[i]["i"], i);
    EXPECT_EQ(got[i]["m"], nlohmann::json(words[i]).dump());
  }
  ASSERT_TRUE(got[4].contains("answer"));
  EXPECT_EQ(nlohmann::json::parse(got[4]["answer"].get<std::string>())["value"], "done");

  // A stalled answer, stopped from another call once it has begun.
  std::vector<nlohmann::json> stopped;
  std::thread asking([&] { stopped = host.lines("ask", ask_args("standin-stall", "alpha beta")); });
  const auto asks = [&] {
    std::size_t n = 0;
    for (const auto& r : here.standin.requests()) n += r.path.ends_with("/chat/completions");
    return n;
  };
  for (int i = 0; i < 2000 && asks() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stops until the ask has answered: a stop that came before it listened
  // would not be kept.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) {
      EXPECT_EQ(host.invoke("stop_asking"), resolved("null"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  asking.join();
  done = true;
  stopper.join();
  ASSERT_FALSE(stopped.empty());
  ASSERT_TRUE(stopped.back().contains("answer"));
  EXPECT_EQ(nlohmann::json::parse(stopped.back()["answer"].get<std::string>())["value"], "stopped");
  EXPECT_LE(stopped.size(), 2u) << "at most the piece sent before the stall";
}

}  // namespace
}  // namespace tarnwick::desktop::lib
