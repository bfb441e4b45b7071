#include "desktop/src/lib/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "base/async.hpp"
#include "base/files.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/lib/loops.hpp"
#include "desktop/src/lib/setup.hpp"
#include "desktop/src/lib/start.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/lib/test/app.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/report/report.hpp"
#include "testing/tools/loopback.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::lib {
namespace {

using tarnwick::testing::TempDir;

using test::Answer;
using test::Catcher;
using test::TestApp;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    manage_first_states(app_.states());
    ASSERT_TRUE(setup_hook(app_));
    settings_ = app_.states().get<pairing::SettingsFile>()->path;
  }
  // Dispatches a call and waits for its answer; nullopt when not handled.
  std::optional<Answer> call(const std::string& name, const std::string& args = "{}") {
    return test::call(app_, name, args);
  }

  struct Refusal {
    const char* name;
    const char* args;
    const char* error;  // the start of the argument error
  };
  // Each call is refused with the shell's argument error before its body runs.
  void expect_refused(std::span<const Refusal> refused) {
    for (const auto& c : refused) {
      auto r = call(c.name, c.args);
      ASSERT_TRUE(r) << c.name;
      EXPECT_FALSE(r->ok);
      ASSERT_TRUE(r->json().is_string()) << r->json().dump();
      EXPECT_TRUE(r->json().get<std::string>().starts_with(c.error)) << r->json().dump();
    }
  }

  TempDir home_;
  TestApp app_;
  std::string settings_;
};

TEST_F(Dispatch, KnowsExactlyThe46NamesThePageMayCall) {
  std::set<std::string> names;
  for (const auto& e : commands()) {
    names.insert(std::string(e.name));
    EXPECT_EQ(find_command(e.name), &e);
    EXPECT_EQ(e.run == Run::at_once, e.at_once != nullptr) << e.name;
    EXPECT_EQ(e.run == Run::task, e.task != nullptr) << e.name;
  }
  EXPECT_EQ(names.size(), 46u);
  const auto& permitted = app_.context().permitted;
  EXPECT_EQ(names, std::set<std::string>(permitted.begin(), permitted.end()))
      << "the permission set allows the commands and nothing else";
  for (const char* name : {"About", "about ", " about", "ab", "abo", "set_start_at_login_",
                           "session_view\n", "", "sign-in", "set_crash_report"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    EXPECT_FALSE(call(name)) << name;
  }
}

TEST_F(Dispatch, AboutAnswersTheViewInItsOrder) {
  auto a = call("about");
  ASSERT_TRUE(a && a->ok) << a->json();
  // The order of the keys shows in the text the page gets.
  struct Raw final : shell::Responder {
    std::string text;
    void message(std::uint64_t, std::uint64_t, std::string) override {}
    void answer(bool, std::string json,
                std::vector<std::pair<std::uint64_t, std::uint64_t>>) override {
      text = json;
    }
  };
  auto raw = std::make_shared<Raw>();
  shell::Call c{"about", "{}", std::make_shared<shell::Resolver>(raw), {}};
  ASSERT_TRUE(invoke_dispatch(c, app_));
  const std::string& t = raw->text;
  std::size_t last = 0;
  for (const char* key :
       {"\"version\"", "\"system\"", "\"processor\"", "\"start_at_login\"", "\"computer_name\"",
        "\"crash_reports\"", "\"report_address\"", "\"can_update\"", "\"update_as_root\""}) {
    const auto at = t.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(a->json()["version"], "0.2.0");
  EXPECT_EQ(a->json()["system"], "linux");
  EXPECT_EQ(a->json()["processor"], "x86_64");
  EXPECT_EQ(a->json()["start_at_login"], false);
  EXPECT_FALSE(a->json()["computer_name"].get<std::string>().empty());
  EXPECT_EQ(a->json()["crash_reports"], true);
  EXPECT_EQ(a->json()["report_address"], false);
  EXPECT_EQ(a->json()["can_update"], true);
  EXPECT_EQ(a->json()["update_as_root"], false);
}

TEST_F(Dispatch, SetCrashReportsStoresTheSwitchAndAnswersIt) {
  auto reports = app_.states().get<report::Reports>();
  auto a = call("set_crash_reports", R"({"on":false})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->json(), false);
  EXPECT_TRUE(pairing::settings_parse(settings_).no_crash_reports);
  EXPECT_EQ(call("about")->json()["crash_reports"], false);

  // A reporter's switch follows, once the file is written.
  reports->reporter = report::make_reporter("http://key@127.0.0.1:9/1", "0.2.0", {}, false);
  ASSERT_TRUE(reports->reporter);
  EXPECT_EQ(call("set_crash_reports", R"({"on":true})")->json(), true);
  EXPECT_TRUE(reports->reporter->enabled());
  EXPECT_EQ(call("about")->json()["report_address"], true);

  // Refused before the file is read.
  for (const char* args : {"{}", R"({"on":"yes"})", R"({"on":null})", "[]"}) {
    auto r = call("set_crash_reports", args);
    EXPECT_FALSE(r->ok) << args;
    EXPECT_TRUE(r->json().is_string()) << args;
  }

  // A settings file that cannot be locked (a folder where its lock file goes):
  // "settings", and the switch stays.
  ASSERT_TRUE(base::remove_file(settings_ + ".lock"));
  ASSERT_TRUE(base::make_dirs(settings_ + ".lock"));
  auto failed = call("set_crash_reports", R"({"on":false})");
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->json(),
            nlohmann::json::parse(R"({"code":"settings","status":0,"retry_ms":null})"));
  EXPECT_TRUE(reports->reporter->enabled());
}

TEST_F(Dispatch, SetStartAtLoginAnswersTheStateReadBack) {
  EXPECT_EQ(call("set_start_at_login", R"({"on":true})")->json(), true);
  EXPECT_EQ(call("about")->json()["start_at_login"], true);
  EXPECT_EQ(call("set_start_at_login", R"({"on":false})")->json(), false);
  ASSERT_EQ(::rmdir((home_ / "autostart").c_str()), 0);
  ASSERT_TRUE(base::write_file_atomic(home_ / "autostart", "a file where the folder goes"));
  auto r = call("set_start_at_login", R"({"on":true})");
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->json().is_string()) << "the facility's own text";
}

TEST_F(Dispatch, QuitAndStopAsking) {
  EXPECT_EQ(call("quit")->json(), nullptr);
  EXPECT_EQ(app_.exit_code, 0);

  auto asking = app_.states().get<Asking>();
  int woken = 0;
  asking->listen([&] { ++woken; });
  asking->listen([&] { ++woken; });
  EXPECT_EQ(call("stop_asking")->json(), nullptr);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(call("stop_asking")->json(), nullptr);
  EXPECT_EQ(woken, 2) << "a wake is not kept for later listeners";
}

// A stop that comes as an ask ends: the ask forgets its listener and its
// locals go, while the wake is still calling that listener on another thread.
// The listener's call is held open a little, so that a forget that does not
// wait for it returns first.
TEST(AskingNotifier, ForgetReturnsOnlyOnceARunningCallOfItsListenerEnded) {
  Asking asking;
  auto owner_state = std::make_unique<int>(0);
  std::promise<void> entered;
  std::promise<void> forgotten;
  std::shared_future<void> forgotten_seen = forgotten.get_future().share();
  bool called_after_forget = false;
  const Asking::Id id = asking.listen([&, state = owner_state.get()] {
    entered.set_value();
    called_after_forget =
        forgotten_seen.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    *state = 1;  // the owner's locals, as the ask's listener writes them
  });
  std::thread waker([&] { asking.wake_all(); });
  entered.get_future().wait();
  asking.forget(id);
  forgotten.set_value();
  EXPECT_EQ(*owner_state, 1) << "the call ended before forget returned";
  owner_state.reset();
  waker.join();
  EXPECT_FALSE(called_after_forget);

  // A listener may forget itself from within its call, and a wake with
  // nobody listening neither waits nor is kept.
  Asking::Id self = 0;
  int woken = 0;
  self = asking.listen([&] {
    ++woken;
    asking.forget(self);
  });
  asking.wake_all();
  asking.forget(self);
  asking.wake_all();
  EXPECT_EQ(woken, 1);
}

TEST_F(Dispatch, TheAskingCommandsReadTheirArgumentsBeforeTheirBody) {
  const Refusal refused[] = {
      {"public_member", R"({"quorlId":"q1"})",
       "invalid args `attach` for command `public_member`: missing required key attach"},
      {"ask", R"({"model":"m","messages":[{"role":"user"}],"pieces":{"__TARNWICK_CHANNEL__":1}})",
       "invalid args `messages` for command `ask`: expected struct Message"},
      {"ask", R"({"model":"m","messages":[["user","a",1]],"pieces":{"__TARNWICK_CHANNEL__":1}})",
       "invalid args `messages` for command `ask`: expected struct Message"},
      {"ask",
       R"({"model":"m","messages":[],"pieces":{"__TARNWICK_CHANNEL__":1},"guest":{"quorl_id":"q"}})",
       "invalid args `guest` for command `ask`: expected struct Guest"},
      {"ask", R"({"model":"m","messages":[],"pieces":5})",
       "invalid args `pieces` for command `ask`: expected a channel"},
      {"chat_ask", R"({"messages":5})",
       "invalid args `messages` for command `chat_ask`: expected struct Message"},
      {"public_quorls", R"({"q":null})", "invalid args `q` for command `public_quorls`"},
  };
  expect_refused(refused);
  // A missing guest is no guest: the body runs (and, signed out, stops at the guard).
  auto r = call("ask", R"({"model":"m","messages":[],"pieces":{"__TARNWICK_CHANNEL__":1}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->json().is_object()) << r->json().dump();
}

// A key given twice anywhere in an argument: neither value is taken, and the
// body never runs.
TEST_F(Dispatch, AnArgumentThatGivesAKeyTwiceIsRefused) {
  const char* kChannel = R"("pieces":{"__TARNWICK_CHANNEL__":1})";
  const std::string ask_twice =
      std::string(R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}],)") +
      kChannel + "}";
  const std::string guest_twice = std::string(R"({"model":"m","messages":[],)") + kChannel +
                                  R"(,"guest":{"quorl_id":"q","quorl_id":"r","accept_price":0}})";
  const std::string messages_twice =
      std::string(R"({"model":"m","messages":[],"messages":[],)") + kChannel + "}";
  const Refusal refused[] = {
      {"set_rules", R"({"rules":{"idle_minutes":3,"idle_minutes":9}})",
       "invalid args `rules` for command `set_rules`: the key \"idle_minutes\" is given twice"},
      {"set_paused", R"({"paused":true,"paused":false})",
       "invalid args `paused` for command `set_paused`: the key \"paused\" is given twice"},
      {"join_quorl", R"({"quorl":{"id":"a","name":"A","id":"b"}})",
       "invalid args `quorl` for command `join_quorl`: the key \"id\" is given twice"},
      {"uninstall", R"({"choices":{"delete_models":true,"delete_models":false}})",
       "invalid args `choices` for command `uninstall`: the key \"delete_models\" is given twice"},
      {"ask", ask_twice.c_str(),
       "invalid args `messages` for command `ask`: the key \"content\" is given twice"},
      {"ask", messages_twice.c_str(),
       "invalid args `messages` for command `ask`: the key \"messages\" is given twice"},
      {"ask", guest_twice.c_str(),
       "invalid args `guest` for command `ask`: the key \"quorl_id\" is given twice"},
  };
  expect_refused(refused);
  EXPECT_NE(::access(settings_.c_str(), F_OK), 0) << "nothing was written";
  // The same keys once each are read as usual.
  auto ruled = call("set_rules", R"({"rules":{"idle_minutes":9,"only_idle":true}})");
  ASSERT_TRUE(ruled && ruled->ok) << (ruled ? ruled->json().dump() : "");
  EXPECT_EQ(ruled->json()["rules"]["idle_minutes"], 9);
}

// A service that accepts connections and never answers: every request to it
// hangs until the listener goes.
class SilentService {
 public:
  ~SilentService() { close(); }
  std::string url() const { return listener_.url(); }
  bool wait_for_connections(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_.size() >= n; });
  }
  // Every request still waiting fails at once.
  void close() {
    listener_.stop();
    std::lock_guard lock(mu_);
    for (const int c : open_) ::close(c);
    open_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_;
  tarnwick::testing::LoopbackListener listener_{[this](int c) {
    std::lock_guard lock(mu_);
    open_.push_back(c);
    cv_.notify_all();
  }};
};

// Service calls that hang (the page's overlapping polls) hold no thread that
// this computer's own work needs: the computer view and the status loop answer
// while every one of them still waits.
TEST(DispatchLanes, LocalWorkAnswersWhileServiceCallsHang) {
  for (const std::size_t hanging : {std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(hanging);
    SilentService service;
    ASSERT_FALSE(service.url().ends_with(":0"));
    TempDir home;
    ::setenv("TARNWICK_SERVER", service.url().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    TestApp app;
    manage_first_states(app.states());
    ::unsetenv("TARNWICK_SERVER");
    ASSERT_TRUE(setup_hook(app));
    const auto start = [&](const std::string& name, const std::string& args) {
      auto catcher = std::make_shared<Catcher>();
      shell::Call c{name, args, std::make_shared<shell::Resolver>(catcher), {}};
      EXPECT_TRUE(invoke_dispatch(c, app));
      return catcher;
    };
    std::vector<std::shared_ptr<Catcher>> stuck;
    for (std::size_t i = 0; i < hanging; ++i) {
      stuck.push_back(start("sign_in", R"({"email":"a@example.com","password":"long enough"})"));
    }
    ASSERT_TRUE(service.wait_for_connections(hanging));

    auto view = start("computer", "{}")->wait();
    EXPECT_TRUE(view.ok) << view.json().dump();
    EXPECT_TRUE(view.json().contains("rules")) << view.json().dump();
    auto ruled = start("set_rules", R"({"rules":{"only_mains":true}})")->wait();
    EXPECT_TRUE(ruled.ok) << ruled.json().dump();

    // One pass of the status loop, which then ends.
    std::promise<void> passed;
    auto pass = passed.get_future();
    const Sleep once = [&](std::chrono::steady_clock::duration) -> base::async::Task<bool> {
      passed.set_value();
      co_return false;
    };
    base::async::spawn(shared_runtime().executor(),
                       status_refresh_loop(app.states(), computer_refresh(), once), "test loop");
    EXPECT_EQ(pass.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    for (const auto& c : stuck) EXPECT_FALSE(c->answered()) << "the service calls still wait";
    service.close();
    for (const auto& c : stuck) EXPECT_FALSE(c->wait().ok);
  }
}

TEST_F(Dispatch, SetupFillsTheStatesTheCommandsTake) {
  EXPECT_EQ(settings_, home_ / (std::string(config::app_identifier()) + "/settings.json"));
  EXPECT_FALSE(app_.hidden);
  TestApp hidden({"tarnwick-desktop", "--hidden"});
  manage_first_states(hidden.states());
  ASSERT_TRUE(setup_hook(hidden));
  EXPECT_TRUE(hidden.hidden);
  EXPECT_TRUE(started_hidden({"x", "--hidden"}));
  EXPECT_FALSE(started_hidden({"x", "--hidden=1", "-hidden"}));
}

}  // namespace
}  // namespace tarnwick::desktop::lib

namespace tarnwick::desktop::lib {
namespace {

TEST_F(Dispatch, TheComputerCommandsReadTheirArgumentsBeforeAnythingElse) {
  const Refusal refused[] = {
      {"set_rules", R"({"rules":5})",
       "invalid args `rules` for command `set_rules`: expected struct Rules"},
      {"set_rules", R"({"rules":{"idle_minutes":2.5}})",
       "invalid args `rules` for command `set_rules`: expected struct Rules"},
      {"set_rules", R"({})", "invalid args `rules` for command `set_rules`: missing required key"},
      {"set_paused", R"({"paused":"yes"})",
       "invalid args `paused` for command `set_paused`: expected a boolean"},
      {"join_quorl", R"({"quorl":["a"]})",
       "invalid args `quorl` for command `join_quorl`: expected struct Quorl"},
      {"join_quorl", R"({"quorl":{"id":"a","name":7}})",
       "invalid args `quorl` for command `join_quorl`: expected struct Quorl"},
      {"pair", R"({"name":5})", "invalid args `name` for command `pair`: expected a string"},
  };
  expect_refused(refused);
  EXPECT_NE(::access(settings_.c_str(), F_OK), 0) << "nothing was written";

  // No agent program beside this one: the view says so, and so does the tray.
  auto view = call("computer");
  ASSERT_TRUE(view && view->ok) << (view ? view->json().dump() : "");
  EXPECT_EQ(view->json()["agent"]["trouble"],
            "The agent program is missing from this installation.");
  EXPECT_EQ(app_.states().get<StatusLine>()->item->text(), "Trouble: open Tarnwick to see why");
  auto paused = call("set_paused", R"({"paused":true})");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->json()["code"], "agent_silent");
  EXPECT_TRUE(pairing::settings_parse(settings_).rules.paused_by_hand);
  auto ruled = call("set_rules", R"({"rules":{"only_mains":true,"paused_by_hand":false}})");
  ASSERT_TRUE(ruled && ruled->ok) << (ruled ? ruled->json().dump() : "");
  EXPECT_EQ(ruled->json()["rules"]["paused_by_hand"], true);
  EXPECT_EQ(ruled->json()["rules"]["only_mains"], true);
  EXPECT_EQ(call("unpair")->json()["code"], "forget_failed");
}

}  // namespace
}  // namespace tarnwick::desktop::lib
