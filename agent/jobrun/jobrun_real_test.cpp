// Real jobs from the stand-in through the real box to the hand-in: code
// fetched with the device token, the entry file run in the sandbox tier, its
// log and outputs handed in; a time limit, a stop, and links out of the work
// folder that are not followed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent/guard/box.hpp"
#include "agent/jobrun/test/fixture.hpp"
#include "testing/isolation/isolation.hpp"

namespace tarnwick::jobrun {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::Spec;

class BoxedJob : public testing::RunnerTest {
 protected:
  void SetUp() override {
    iso_ = tarnwick::testing::IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    iso_.export_child_env();
    // Job folders where the box can bind them.
    tmp_ = iso_.fresh_folder("jobrun",
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    RunnerTest::SetUp();
    // The box has its own /usr: the host's interpreter path must be a system one.
    runner_.Interpreter = "/usr/bin/python3";
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the job's folders are removed";
    fs::remove_all(tmp_);
  }

  // The one report handed in for `id`.
  json Only(const std::string& id) {
    auto reports = Reports(id);
    EXPECT_EQ(reports.size(), 1u) << id;
    return reports.empty() ? json() : reports[0];
  }

  tarnwick::testing::IsolationEnv iso_;
  std::string tmp_;
};

TEST_F(BoxedJob, RunsAndHandsInItsReport) {
  Spec s;
  s.id = "job-main";
  s.files = {{"main.py", R"py(import os, sys
from helper import answer
print('answer', answer)
sys.stderr.write('to stderr\n')
open('result.txt', 'w').write('forty-two')
os.symlink('/etc/hostname', 'stolen')
os.mkdir('folder')
)py"},
             {"helper.py", "answer = 42\n"}};
  runner_.Run(base::Context::background(), s.id, Offer(s));
  const json report = Only(s.id);
  EXPECT_EQ(report["exit_code"], 0) << report.dump();
  EXPECT_GT(report["seconds"].get<double>(), 0);
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_FALSE(report.contains("timed_out"));
  const std::string log = report.value("log", "");
  EXPECT_NE(log.find("answer 42\n"), std::string::npos) << log;
  EXPECT_NE(log.find("to stderr\n"), std::string::npos) << log;
  EXPECT_EQ(report["outputs"],
            json::array({{{"name", "result.txt"}, {"content", "Zm9ydHktdHdv"}}}));
  const auto fetches = Seen(s.id)["fetches"];
  ASSERT_EQ(fetches.size(), 2u);
  for (const auto& f : fetches) EXPECT_TRUE(f["authorized"].get<bool>());
  EXPECT_EQ(Log().back(), "job job-main ended with exit code 0 after " +
                              fmt::format("{:.1f}", report["seconds"].get<double>()) + " s");
  ExpectNoToken();
}

// The data files are readable inside the box and by nobody else on the host:
// their folder's parent is private while the job runs, and gone after.
TEST_F(BoxedJob, ReadsItsDataFilesFromTheMemoryOnlyFolder) {
  testing::MemoryMount shm(tmp_);
  runner_.MemoryDir = shm.path();
  Spec s;
  s.id = "job-data";
  s.files = {{"main.py", R"py(import os, stat, time
root = os.environ['TARNWICK_DATA']
print('data', open(os.path.join(root, 'train', 'a.csv')).read())
print('also', open(os.path.join(root, 'test', 'b.csv')).read())
time.sleep(2)
)py"}};
  s.data = {{"train/a.csv", "1,2,3"}, {"test/b.csv", "4,5"}};
  const std::string envelope = Offer(s);
  auto running = std::async(std::launch::async,
                            [&] { runner_.Run(base::Context::background(), s.id, envelope); });
  // While it runs: one private folder, holding the folder the box sees.
  std::string parent;
  for (int i = 0; i < 3000 && parent.empty(); ++i) {
    for (const auto& name : shm.left()) parent = shm.path() + "/" + name;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(parent.empty());
  EXPECT_EQ(fs::status(parent).permissions(), fs::perms::owner_all);
  running.get();
  const json report = Only(s.id);
  EXPECT_EQ(report["exit_code"], 0) << report.dump();
  const std::string log = report.value("log", "");
  EXPECT_NE(log.find("data 1,2,3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("also 4,5\n"), std::string::npos) << log;
  EXPECT_TRUE(shm.left().empty()) << "the data folder is removed with the job";
  const json seen = Seen(s.id);
  ASSERT_EQ(seen["links"].size(), 2u);
  for (const auto& l : seen["links"]) EXPECT_TRUE(l["authorized"].get<bool>());
  for (const auto& got : device_.standin().storage().seen()) EXPECT_FALSE(got.authorized);
}

// A checkpoint written, changed and rewritten while the job runs goes in once
// per version, the last one by the final sweep, and none of them is an output.
TEST_F(BoxedJob, HandsInEachCheckpointVersionOnceAndLeavesThemOutOfTheOutputs) {
  runner_.CheckpointEvery = std::chrono::milliseconds(200);
  Spec s;
  s.id = "job-ckpt";
  s.files = {{"main.py", R"py(import time
def write(name, text):
    with open(name, 'w') as f:
        f.write(text)
write('ckpt-1.txt', 'first')
time.sleep(3)
write('ckpt-1.txt', 'second')
time.sleep(3)
write('ckpt-2.txt', 'at the end')
write('result.txt', 'ok')
)py"}};
  s.limits["max_seconds"] = 60;
  runner_.Run(base::Context::background(), s.id, Offer(s));
  const json report = Only(s.id);
  EXPECT_EQ(report["exit_code"], 0) << report.dump();
  EXPECT_EQ(report["outputs"], json::array({{{"name", "result.txt"}, {"content", "b2s="}}}));
  const json handed = Seen(s.id)["checkpoints"];
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : handed) {
    EXPECT_TRUE(c["matches"].get<bool>()) << c;
    got.emplace_back(c["name"], c["sha256"]);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"ckpt-1.txt", testing::Sha256("first")},
                     {"ckpt-1.txt", testing::Sha256("second")},
                     {"ckpt-2.txt", testing::Sha256("at the end")}}));
}

TEST_F(BoxedJob, EndsAtItsTimeLimitOrWhenStopped) {
  Spec slow;
  slow.id = "job-slow";
  slow.files = {{"main.py", "import time\nprint('begun', flush=True)\ntime.sleep(120)\n"}};
  slow.limits["max_seconds"] = 2;
  runner_.Run(base::Context::background(), slow.id, Offer(slow));
  const json timed = Only(slow.id);
  EXPECT_EQ(timed["timed_out"], true) << timed.dump();
  EXPECT_TRUE(timed.contains("exit_code"));
  EXPECT_FALSE(timed.contains("error")) << "a time-out shows only as timed_out";
  EXPECT_NE(timed.value("log", "").find("begun"), std::string::npos);

  Spec stopped = slow;
  stopped.id = "job-stopped";
  stopped.limits["max_seconds"] = 100;
  const auto job = base::Context::background().with_cancel();
  const std::string envelope = Offer(stopped);
  auto running = std::async(std::launch::async, [&] { runner_.Run(job, stopped.id, envelope); });
  // Stopped once its unit runs.
  for (int i = 0; i < 3000; ++i) {
    auto active =
        tarnwick::testing::run_program({"systemctl", "is-active", guard::unitName(stopped.id)});
    if (active.out == "active\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  job.cancel();
  running.get();
  const json report = Only(stopped.id);
  EXPECT_EQ(report["error"], "context canceled") << report.dump();
  EXPECT_EQ(report["exit_code"], -1);
  auto active =
      tarnwick::testing::run_program({"systemctl", "is-active", guard::unitName(stopped.id)});
  EXPECT_NE(active.out, "active\n");
}

TEST_F(BoxedJob, AVolumeInUseIsNotDeletedUntilItIsFree) {
  const std::string volumes = iso_.root() + "/jobrun-volumes-" + std::to_string(getpid());
  ::setenv("TARNWICK_VOLUMES_DIR", volumes.c_str(), 1);
  const std::string id = "11111111-2222-3333-4444-777777777777";
  call("POST", "/standin/volumes/" + id);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const json order = {{"v", 1},
                      {"order", "volume_delete"},
                      {"device_id", device_.id()},
                      {"expires_at", now + 600},
                      {"volume_id", id}};
  const std::string envelope = call("POST", "/standin/sign", {{"payload", order.dump()}}).dump();

  auto held = guard::AcquireVolume(base::Context::background(), id, "ds", 16);
  ASSERT_TRUE(held) << held.error().message();
  runner_.VolumeDelete(base::Context::background(), id, envelope);
  EXPECT_EQ(Log().back(), "volume " + id + " could not be deleted, so it is not confirmed: " +
                              guard::ErrVolumeInUse().message());
  EXPECT_TRUE(fs::exists(guard::volumeFile(id)));

  held->release();
  runner_.VolumeDelete(base::Context::background(), id, envelope);
  EXPECT_EQ(Log().back(), "volume " + id + " is deleted and confirmed");
  EXPECT_FALSE(fs::exists(guard::volumeFile(id)));
  EXPECT_FALSE(guard::isMounted(guard::volumeMount(id)));
  base::http::Request q;
  q.url = base_ + "/standin/volumes/" + id;
  auto got = http_->send(base::Context::background(), q);
  ASSERT_TRUE(got);
  const json seen = json::parse(got->body);
  ASSERT_EQ(seen["confirmations"].size(), 1u) << "only the deletion that was done is confirmed";
  EXPECT_EQ(json::parse(seen["confirmations"][0]["body"].get<std::string>()),
            json({{"existed", true}}));
  if (guard::mountsUnder(volumes).empty()) fs::remove_all(volumes);
}

}  // namespace
}  // namespace tarnwick::jobrun
