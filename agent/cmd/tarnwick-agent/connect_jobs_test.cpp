// Signed jobs and volume deletions reach the connected agent over the real
// device WebSocket: the stand-in's push, the agent process's boxed run in the
// real sandbox tier, and the hand-in the stand-in checks; the owner's pause
// and the owner's own accelerator work refuse jobs with their sentences.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/guard/box.hpp"
#include "agent/jobrun/test/fixture.hpp"
#include "base/files.hpp"
#include "testing/isolation/isolation.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using jobrun::testing::json;
using jobrun::testing::Spec;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";

// The agent of `connect --control` with the box's tools on its path and its
// job folders where the box can bind them.
class ConnectedJobs : public ::testing::Test {
 protected:
  ConnectedJobs() : device_(testing::standin::Options{.heartbeat_sec = 1}) {}

  void SetUp() override {
    iso_ = testing::IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    iso_.export_child_env();
    root_ = iso_.fresh_folder("connect",
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ + "/tmp");
    ASSERT_TRUE(device_.enroll());
    base_ = device_.standin().base_url();
    http_ = std::make_shared<base::http::Client>(base::http::Options{.timeout = 20s});
  }

  void TearDown() override {
    if (pid_ > 0) stop();
    const std::string err = log();
    EXPECT_EQ(err.find(device_.token()), std::string::npos) << "the token stays out of the log";
    if (!root_.empty()) {
      EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "the job's folders are removed";
      if (guard::mountsUnder(root_).empty()) fs::remove_all(root_);
    }
  }

  void start(const testing::EnvChanges& more = {}) {
    testing::EnvChanges e = iso_.child_env();
    e["XDG_CONFIG_HOME"] = root_ + "/cfg";
    e["TMPDIR"] = root_ + "/tmp";
    e["TARNWICK_PYTHON"] = "/usr/bin/python3";
    e["TARNWICK_SENTRY_DSN"] = "off";
    e["TARNWICK_VOLUMES_DIR"] = root_ + "/volumes";
    for (const auto& [k, v] : more) e[k] = v;
    testing::SpawnArgs spawn({kAgent, "connect", "--control", "--identity", device_.file()}, e);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ASSERT_EQ(posix_spawn(&pid_, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(device_.standin().wait_joined(device_.id(), 20s)) << log();
  }
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err_file() const { return root_ + "/agent.err"; }
  std::string log() const { return base::read_file(err_file()).value_or(""); }
  // Until the agent's log holds `line`.
  bool logged(const std::string& line) const {
    for (int i = 0; i < 3000; ++i) {
      if (log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  json hook(const std::string& method, const std::string& path, const json& body = nullptr) {
    return jobrun::testing::Hook(*http_, base_, method, path, body);
  }
  void push(const std::string& event, const json& payload) {
    ASSERT_TRUE(device_.standin().push(device_.id(), event, payload.dump()));
  }
  void push_job(const Spec& s) {
    push("job",
         {{"job_id", s.id}, {"envelope", json::parse(OfferJob(*http_, base_, device_.id(), s))}});
  }
  // The first report handed in for `id`, once it is in.
  json report(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      const json seen = hook("GET", "/standin/jobs/" + id);
      if (seen.is_object() && !seen["results"].empty()) {
        const json& r = seen["results"][0];
        EXPECT_TRUE(r["authorized"].get<bool>());
        return json::parse(r["body"].get<std::string>(), nullptr, false);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no report for " << id << "\n" << log();
    return nullptr;
  }
  json control() {
    return json::parse(base::read_file(root_ + "/cfg/tarnwick/control.json").value_or("null"));
  }
  int owner(const std::string& path) {
    const json file = control();
    const base::http::Client http;
    auto got =
        http.send(base::Context::background(),
                  {.method = "POST",
                   .url = "http://" + file["address"].get<std::string>() + path,
                   .headers = {{"Authorization", "Bearer " + file["token"].get<std::string>()}}});
    return got ? got->status : 0;
  }
  // A job that sleeps for two minutes once it has begun.
  static Spec Sleeper(const std::string& id) {
    Spec s;
    s.id = id;
    s.files = {{"main.py", "import time\nprint('begun', flush=True)\ntime.sleep(120)\n"}};
    s.limits["max_seconds"] = 100;
    return s;
  }
  bool becomes_active(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      if (unit_active(id)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool unit_active(const std::string& id) {
    return testing::run_program({"systemctl", "is-active", guard::unitName(id)}).out == "active\n";
  }

  testing::IsolationEnv iso_;
  testing::EnrolledDevice device_;
  std::string root_, base_;
  std::shared_ptr<base::http::Client> http_;
  pid_t pid_ = -1;
};

TEST_F(ConnectedJobs, RunsAJobFromThePushToTheHandIn) {
  start();
  Spec s;
  s.id = "job-wire";
  s.files = {{"main.py", "print('hello from the box')\nopen('out.txt','w').write('done')\n"}};
  push_job(s);
  const json r = report(s.id);
  EXPECT_EQ(r["exit_code"], 0) << r.dump();
  EXPECT_NE(r.value("log", "").find("hello from the box"), std::string::npos) << r.dump();
  EXPECT_EQ(r["outputs"], json::array({{{"name", "out.txt"}, {"content", "ZG9uZQ=="}}}));
  const json seen = hook("GET", "/standin/jobs/" + s.id);
  ASSERT_EQ(seen["fetches"].size(), 1u);
  EXPECT_TRUE(seen["fetches"][0]["authorized"].get<bool>());
  EXPECT_TRUE(logged(" running job job-wire\n"));
  EXPECT_TRUE(logged(" job job-wire ended with exit code 0 after "));
}

TEST_F(ConnectedJobs, StopsARunningJobOnTheServicesWord) {
  start();
  const Spec s = Sleeper("job-stop");
  push_job(s);
  ASSERT_TRUE(becomes_active(s.id)) << log();
  push("stop", {{"reason", "the customer ended it"}});
  const json r = report(s.id);
  EXPECT_EQ(r["error"], "context canceled") << r.dump();
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_TRUE(logged(" told to stop (the customer ended it): ending the running task\n"));
  EXPECT_FALSE(unit_active(s.id));
}

// A machine that cannot isolate still takes the job, and hands in why it was
// not run rather than dropping it; its status says it runs no jobs.
TEST_F(ConnectedJobs, AMachineThatCannotIsolateHandsInWhy) {
  const std::string bare = root_ + "/bare-path";
  fs::create_directories(bare);
  start({{"PATH", bare}});
  Spec s;
  s.id = "job-unboxed";
  s.files = {{"main.py", "print(1)\n"}};
  push_job(s);
  const json r = report(s.id);
  EXPECT_EQ(r, json({{"error", "this machine cannot isolate a job: systemd-run was not found"}}))
      << r.dump();
  EXPECT_TRUE(
      logged(" customer jobs are off on this machine: this machine cannot isolate a job: "
             "systemd-run was not found\n"));
  EXPECT_TRUE(logged(" job job-unboxed could not be run: this machine cannot isolate a job: "));
}

// Each refusal hands in its sentence and runs nothing; the machine takes jobs
// again once the owner is done.
TEST_F(ConnectedJobs, RefusesWhilePausedOrWhileTheOwnersWorkHoldsTheCard) {
  const std::string locks = root_ + "/locks";
  start({{"TARNWICK_CARD_LOCKS", locks}});
  Spec s;
  s.files = {{"main.py", "print(1)\n"}};

  ASSERT_EQ(owner("/v1/pause"), 200);
  s.id = "job-paused";
  push_job(s);
  EXPECT_EQ(report(s.id),
            json({{"error", "this machine is paused by its owner; nothing was run"}}));
  EXPECT_TRUE(hook("GET", "/standin/jobs/" + s.id)["fetches"].empty());
  ASSERT_EQ(owner("/v1/resume"), 200);

  // The owner's own tool holds card 0; the job waits for it until the
  // service gives up on it.
  fs::create_directories(locks);
  std::ofstream(locks + "/card-0") << json({{"agent", "owner"}, {"pid", getpid()}}).dump();
  s.id = "job-busy";
  push_job(s);
  ASSERT_TRUE(logged(" running job job-busy\n"));
  push("stop", {{"reason", "rental ended"}});
  EXPECT_EQ(
      report(s.id),
      json({{"error",
             "this machine's accelerator is busy with its owner's own work; nothing was run"}}));
  EXPECT_TRUE(hook("GET", "/standin/jobs/" + s.id)["fetches"].empty());
  fs::remove(locks + "/card-0");

  s.id = "job-free";
  push_job(s);
  EXPECT_EQ(report(s.id)["exit_code"], 0);
  // The report may reach the service a moment before the locks are let go.
  for (int i = 0; i < 200 && fs::exists(locks + "/card-0"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(locks + "/card-0")) << "the cards are given back after the job";
}

TEST_F(ConnectedJobs, DeletesAVolumeOnASignedOrder) {
  start();
  const std::string id = "11111111-2222-3333-4444-888888888888";
  const std::string file = root_ + "/volumes/" + id + ".img";
  fs::create_directories(root_ + "/volumes");
  std::ofstream(file) << "ext4";
  hook("POST", "/standin/volumes/" + id);
  push("volume_delete",
       {{"volume_id", id},
        {"envelope", json::parse(jobrun::testing::VolumeOrder(*http_, base_, device_.id(), id))}});
  EXPECT_TRUE(logged(" volume " + id + " is deleted and confirmed\n")) << log();
  const json seen = hook("GET", "/standin/volumes/" + id);
  ASSERT_EQ(seen["confirmations"].size(), 1u);
  EXPECT_EQ(json::parse(seen["confirmations"][0]["body"].get<std::string>()),
            json({{"existed", true}}));
  EXPECT_FALSE(fs::exists(file));
}

// An agent killed mid-job leaves its box's unit running and its disks
// mounted; the next start stops the one and unmounts the others.
TEST_F(ConnectedJobs, ANextStartClearsAwayWhatAKilledAgentLeft) {
  start();
  Spec s = Sleeper("job-killed");
  // Silent: a job that writes once its agent is gone dies of the broken pipe,
  // which would race the check below.
  s.files = {{"main.py", "import time\ntime.sleep(120)\n"}};
  s.limits["disk_mb"] = 16;
  s.volumes = {{{"id", "11111111-2222-3333-4444-999999999999"}, {"name", "ds"}, {"size_mb", 16}}};
  push_job(s);
  ASSERT_TRUE(becomes_active(s.id)) << log();
  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(unit_active(s.id)) << "the box outlives the agent";
  EXPECT_EQ(guard::mountsUnder(root_).size(), 2u) << "its scratch disk and its volume";

  start();
  EXPECT_TRUE(
      logged(" job job-killed was cut short when this agent last stopped: its box and "
             "folders are cleared away\n"))
      << log();
  EXPECT_FALSE(unit_active(s.id));
  EXPECT_TRUE(guard::mountsUnder(root_).empty());
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
  EXPECT_TRUE(fs::is_empty(root_ + "/cfg/tarnwick/jobs"));
}

}  // namespace
}  // namespace tarnwick
