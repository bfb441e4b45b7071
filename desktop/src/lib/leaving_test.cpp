// Installing an update and uninstalling end to end: the real tarnwick-agent
// enrolled with the stand-in service and running, the session token in a real
// gnome-keyring on a private bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/account.hpp"
#include "desktop/src/lib/page/update.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/commands.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/src/update/install.hpp"
#include "desktop/src/update/test/release.hpp"
#include "desktop/src/update/uninstall.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/keyring_env.hpp"
#include "testing/tools/listen.hpp"

namespace tarnwick::desktop::lib {
namespace {

namespace fs = std::filesystem;
using namespace update::test;
using tarnwick::testing::living_in_group;
using tarnwick::testing::standin::Standin;
using namespace std::chrono_literals;

const auto* const keyring = tarnwick::testing::KeyringEnvironment::Install();

constexpr const char* kAppId = "app.tarnwick.desktop.leaving";
const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";

bool there(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A signed-in account whose token sits in the keyring, and this computer
// paired with the real agent running and connected.
class Leaving : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(var, (home_ / var).c_str(), 1);
    }
    ASSERT_TRUE(service_.start());
    service_.accounts().add("ada@example.com", "correct horse battery");
    auto api = api::make_service(service_.base_url() + "/api/v1");
    auto opened = api::session_create(ctx_, api, "ada@example.com", "correct horse battery", "lab");
    ASSERT_TRUE(opened);
    store_ = std::make_shared<session::SystemTokenStore>(kAppId);
    ASSERT_TRUE(store_->write(opened->session_token));
    session_ = std::make_unique<session::Session>(api, store_);
    agent_.program = kAgent;
    agent_.folder = home_ / "XDG_CONFIG_HOME/tarnwick";
    agent_.control = std::make_shared<const base::http::Client>(
        base::http::Options{.timeout = 5s, .no_proxy = true});
    agent_.stop_grace = 2s;
    auto paired =
        pairing::pair(ctx_, *session_, agent_, home_ / "settings.json", "rig-1", {.limit = 60s});
    ASSERT_TRUE(paired) << paired.error().code;
    device_ = (*paired)["device_id"].get<std::string>();
    ASSERT_TRUE(service_.wait_joined(device_, 60s));
    std::lock_guard lock(agent_.child_mu);
    ASSERT_TRUE(agent_.child);
    pid_ = agent_.child->pid();
  }
  void TearDown() override {
    agent::agent_stop(agent_);
    (void)store_->remove();
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      ::unsetenv(var);
    }
  }

  bool agent_running() {
    std::lock_guard lock(agent_.child_mu);
    return agent_.child.has_value();
  }

  TempDir home_;
  Standin service_;
  std::shared_ptr<session::SystemTokenStore> store_;
  std::unique_ptr<session::Session> session_;
  agent::Agent agent_;
  std::string device_;
  pid_t pid_ = -1;
  base::Context ctx_ = base::Context::background();
};

// Serves the package only once `release` is set, so an install can be held
// half-way through its download.
class HeldPackage {
 public:
  explicit HeldPackage(std::string package) : package_(std::move(package)) {
    server_.Get("/p.tar", [this](const httplib::Request&, httplib::Response& res) {
      ++asked_;
      gate_.wait();
      res.set_content(package_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_TRUE(::tarnwick::testing::listen_in_thread(server_, thread_));
  }
  ~HeldPackage() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p.tar"; }
  int asked() const { return asked_.load(); }
  void release() {
    if (!released_.exchange(true)) opened_.set_value();
  }

 private:
  std::string package_;
  std::promise<void> opened_;
  std::shared_future<void> gate_ = opened_.get_future().share();
  std::atomic<bool> released_{false};
  std::atomic<int> asked_{0};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Leaving, AnInstallStopsTheRunningAgentAndASecondAnswersBusy) {
  Keys keys;
  const auto install = home_ / "lib/tarnwick";
  fs::create_directories(install + "/bin");
  for (const auto& [file, text] : update::test::layout("0.2.0", "old")) {
    spit(install + "/" + file, text);
  }
  const auto program = install + "/bin/tarnwick-desktop";
  const auto pkg = package_of(home_, "fresh", update::test::layout("0.3.0", "new"));
  HeldPackage host(pkg);

  Pending pending;
  pending.update = update::Found{
      {"0.3.0", std::nullopt, host.url(), base::base64(keys.sign(pkg, "version:0.3.0"))},
      "0.2.0",
      {keys.public_b64(), ""}};
  std::atomic<bool> leaving{false};
  std::atomic<int> pieces{0};
  const auto sink = [&](const shell::PageJson&) { ++pieces; };
  const auto run = [&] {
    return page::update_install_run(ctx_, pending, leaving, agent_, program, {"x"}, sink);
  };
  auto first = std::async(std::launch::async, run);
  // While the first waits for its package, a second is refused and the agent
  // is left alone.
  ASSERT_TRUE(tarnwick::testing::eventually([&] { return host.asked() == 1; }, 10s));
  const auto second = run();
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error().code, "busy");
  EXPECT_FALSE(leaving.load());
  EXPECT_TRUE(agent_running());
  EXPECT_GT(living_in_group(pid_), 0);

  host.release();
  const auto done = first.get();
  EXPECT_FALSE(done.has_value()) << "asks for the restart";
  EXPECT_TRUE(leaving.load());
  EXPECT_GT(pieces.load(), 0);
  EXPECT_FALSE(agent_running());
  EXPECT_EQ(living_in_group(pid_), 0) << "the agent was stopped before the swap";
  EXPECT_EQ(slurp(program), "new");
  EXPECT_TRUE(there(agent_.folder + "/agent.json")) << "an update keeps the identity";
  update::restart_after_exit({});
}

// The install step itself fails, after "leaving" was set and the agent
// stopped: the page's call gets "update_failed", "leaving" is clear again and
// the old version stays.
TEST_F(Leaving, AnInstallStepThatFailsClearsLeavingAndAnswersUpdateFailed) {
  Keys keys;
  const auto install = home_ / "lib/tarnwick";
  fs::create_directories(install + "/bin");
  for (const auto& [file, text] : update::test::layout("0.2.0", "old")) {
    spit(install + "/" + file, text);
  }
  const auto program = install + "/bin/tarnwick-desktop";
  auto no_agent = update::test::layout("0.3.0", "new");
  no_agent.erase("bin/tarnwick-agent");
  const struct {
    const char* name;
    std::string package;
    bool staging_comes;  // a folder of someone's takes the staging folder's place meanwhile
    const char* want;
  } cases[] = {
      {"a staging folder the updater did not make",
       package_of(home_, "fresh", update::test::layout("0.3.0", "new")), true,
       R"({"code":"update_failed","status":0,"retry_ms":null,"kind":"staging_foreign"})"},
      {"a package without the agent", package_of(home_, "no-agent", no_agent), false,
       R"({"code":"update_failed","status":0,"retry_ms":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!agent_running()) {
      (void)agent::agent_ensure_running(agent_);
      std::lock_guard lock(agent_.child_mu);
      ASSERT_TRUE(agent_.child);
      pid_ = agent_.child->pid();
    }
    HeldPackage host(c.package);
    Pending pending;
    pending.update = update::Found{
        {"0.3.0", std::nullopt, host.url(), base::base64(keys.sign(c.package, "version:0.3.0"))},
        "0.2.0",
        {keys.public_b64(), ""}};
    std::atomic<bool> leaving{false};
    auto run = std::async(std::launch::async, [&] {
      return page::update_install_run(ctx_, pending, leaving, agent_, program, {"x"},
                                      [](const shell::PageJson&) {});
    });
    ASSERT_TRUE(tarnwick::testing::eventually([&] { return host.asked() == 1; }, 10s));
    if (c.staging_comes) {
      fs::create_directories(install + ".staging");
      spit(install + ".staging/notes", "mine");
    }
    host.release();
    const auto done = run.get();
    ASSERT_TRUE(done && !*done);
    EXPECT_EQ(done->error().to_json(), api::Json::parse(c.want));
    EXPECT_FALSE(leaving.load()) << "clear again";
    EXPECT_FALSE(agent_running()) << "the agent was stopped before the install step";
    EXPECT_EQ(living_in_group(pid_), 0);
    EXPECT_EQ(slurp(program), "old");
    EXPECT_TRUE(update::restart_command().empty());
    if (c.staging_comes) {
      EXPECT_EQ(slurp(install + ".staging/notes"), "mine") << "someone's folder stays";
      fs::remove_all(install + ".staging");
    }
    EXPECT_FALSE(there(install + ".staging"));
  }
}

TEST_F(Leaving, UninstallTakesEverythingOfTarnwickOffThisComputer) {
  update::UninstallPlaces places;
  places.roots = {home_ / "XDG_CONFIG_HOME", home_ / "XDG_DATA_HOME", home_ / "XDG_CACHE_HOME"};
  places.identifier = kAppId;
  places.agent_folder = agent_.folder;
  places.models_folder = home_ / "XDG_DATA_HOME/tarnwick/models";
  places.app_folders = {home_ / ("XDG_CONFIG_HOME/" + std::string(kAppId)),
                        home_ / ("XDG_DATA_HOME/" + std::string(kAppId))};
  fs::create_directories(places.models_folder);
  spit(places.models_folder + "/m.gguf", "weights");
  fs::create_directories(places.app_folders[1]);
  spit(places.app_folders[1] + "/settings.json", "{}");
  fs::create_directories(home_ / "outside");
  spit(home_ / "outside/precious", "keep");
  fs::create_directory_symlink(home_ / "outside", places.app_folders[1] + "/link");

  // The agent's token is sealed with a key in the keyring.
  const std::vector<std::string> agent_key{"secret-tool", "lookup", "device_id", device_};
  EXPECT_FALSE(run_program(agent_key).out.empty());

  const platform::StartAtLogin login(kAppId, "Tarnwick", "/bin/true", {});
  ASSERT_TRUE(login.enable());
  std::atomic<bool> leaving{false};
  auto got = update::uninstall(ctx_, *session_, agent_, leaving, login, {false, true}, places);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ((*got)["removed"],
            api::Json::parse(R"(["This computer, from your account","Start at login",)"
                             R"("The sign-in kept on this computer",)"
                             R"("This computer's identity and the agent's settings",)"
                             R"("The app's settings, logs and saved data"])"));
  EXPECT_EQ((*got)["kept"],
            api::Json::array({"The downloaded model files, in " + places.models_folder}));
  EXPECT_EQ((*got)["failed"], api::Json::array());
  EXPECT_EQ((*got)["app"], "left");
  EXPECT_TRUE(leaving.load());

  EXPECT_TRUE(service_.devices().empty()) << "the device is gone at the service";
  EXPECT_TRUE(service_.wait_left(device_, 30s));
  EXPECT_FALSE(agent_running());
  EXPECT_EQ(living_in_group(pid_), 0);
  EXPECT_FALSE(there(agent_.folder)) << "no identity left";
  auto token = session::SystemTokenStore(kAppId).read();
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token) << "no session token left in the keyring";
  EXPECT_EQ(run_program(agent_key).out, "") << "no agent key left in the keyring";
  for (const auto& f : places.app_folders) EXPECT_FALSE(there(f)) << f;
  EXPECT_EQ(slurp(places.models_folder + "/m.gguf"), "weights");
  EXPECT_EQ(slurp(home_ / "outside/precious"), "keep") << "a link inside is not followed";
  EXPECT_FALSE(*login.is_enabled());
}

}  // namespace
}  // namespace tarnwick::desktop::lib
