// Checkpoint sweeps against the stand-in: which files count, when they are
// taken, each version once, inline or through the upload link, and the swap
// attempts of a job between the check and the read.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/jobrun/jobrun.hpp"
#include "agent/jobrun/test/fixture.hpp"

namespace tarnwick::jobrun {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::standin::Scripted;
using testing::json;
using namespace std::chrono_literals;

TEST(CheckpointName, TakesOnlyTheCheckpointPattern) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ckpt-12.pt", true},
      {"ckpt-1.safetensors", true},
      {"ckpt-123456789012.b", true},
      {"ckpt-.pt", false},
      {"ckpt-1234567890123.pt", false},
      {"ckpt-1.a.b", false},
      {"ckpt-1", false},
      {"ckpt-1.", false},
      {"ckpt-x1.pt", false},
      {"ckpt-1.abcdefghijklmnopq", false},
      {"Ckpt-1.pt", false},
      {"ckpt-1.p-t", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(checkpointName(name), want) << name;
}

class CheckpointTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    call("POST", "/standin/jobs/" + job_, {{"files", json::object()}});
  }
  void Put(const std::string& name, const std::string& bytes, int age_s = 10) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    Age(name, age_s);
  }
  void Age(const std::string& name, int age_s) {
    const auto when = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    const struct timespec at = {static_cast<time_t>(ns.count() / 1000000000),
                                static_cast<long>(ns.count() % 1000000000)};
    const struct timespec times[2] = {at, at};
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0);
  }
  json Handed() { return Seen(job_)["checkpoints"]; }
  std::vector<std::string> HandedNames() {
    std::vector<std::string> names;
    for (const auto& c : Handed()) names.push_back(c["name"]);
    return names;
  }

  const std::string job_ = "job-ckpt";
  tarnwick::testing::TempDir dir_;
};

TEST_F(CheckpointTest, TakesRegularFilesThatHaveSettledOnly) {
  tarnwick::testing::TempDir host;
  std::ofstream(host / "secret", std::ios::binary) << std::string(5 << 20, 's');
  Put("ckpt-12.pt", "weights");
  Put("ckpt-13.pt", "");  // empty
  Put("ckpt-1234567890123.pt", "x");
  Put("model.pt", "x");
  Put("ckpt-20.pt", "fresh", 1);
  fs::create_symlink(host / "secret", dir_ / "ckpt-14.pt");
  fs::create_directory(dir_ / "ckpt-15.d");
  ::mkfifo((dir_ / "ckpt-16.fifo").c_str(), 0644);

  Checkpoints c(runner_, job_);
  c.sweep(dir_.path(), false);
  EXPECT_EQ(HandedNames(), std::vector<std::string>{"ckpt-12.pt"});
  c.sweep(dir_.path(), true);
  EXPECT_EQ(HandedNames(), (std::vector<std::string>{"ckpt-12.pt", "ckpt-20.pt"}))
      << "the final sweep takes one written a second ago";
  for (const auto& h : Handed()) {
    EXPECT_TRUE(h["authorized"].get<bool>());
    EXPECT_TRUE(h["inline"].get<bool>());
    EXPECT_TRUE(h["matches"].get<bool>()) << h;
    EXPECT_EQ(h["content_type"], "application/json");
  }
  EXPECT_EQ(c.handedIn(), (std::set<std::string>{"ckpt-12.pt", "ckpt-20.pt"}));
  EXPECT_TRUE(device_.standin().storage().seen().empty());
}

TEST_F(CheckpointTest, EachVersionGoesInOnce) {
  Checkpoints c(runner_, job_);
  Put("ckpt-1.bin", "one");
  for (int i = 0; i < 10; ++i) c.sweep(dir_.path(), false);
  Put("ckpt-1.bin", "two");
  c.sweep(dir_.path(), false);
  c.sweep(dir_.path(), true);
  const json handed = Handed();
  ASSERT_EQ(handed.size(), 2u) << handed;
  EXPECT_EQ(handed[0]["sha256"], testing::Sha256("one"));
  EXPECT_EQ(handed[1]["sha256"], testing::Sha256("two"));
}

TEST_F(CheckpointTest, LargeOnesGoThroughTheUploadLink) {
  const std::string at_limit(Checkpoints::kInline, 'a');
  const std::string over = std::string(Checkpoints::kInline, 'b') + "!";
  Put("ckpt-1.bin", over);
  Put("ckpt-2.bin", at_limit);
  // The first answer for the large one carries no link: nothing is put, it
  // is logged and tried again by the next sweep.
  device_.standin().script("POST", "/api/v1/device/jobs/" + job_ + "/checkpoints",
                           Scripted{.body = R"({"kept":false})", .times = 1});
  Checkpoints c(runner_, job_);
  c.sweep(dir_.path(), false);
  EXPECT_EQ(Log(),
            std::vector<std::string>{"job job-ckpt: checkpoint ckpt-1.bin was not handed in: "
                                     "the server gave no place to put it"});
  c.sweep(dir_.path(), false);
  const json handed = Handed();
  ASSERT_EQ(handed.size(), 2u) << handed;
  EXPECT_EQ(handed[0]["name"], "ckpt-2.bin");
  EXPECT_TRUE(handed[0]["inline"].get<bool>());
  EXPECT_TRUE(handed[0]["matches"].get<bool>());
  EXPECT_EQ(handed[1]["name"], "ckpt-1.bin");
  EXPECT_FALSE(handed[1]["inline"].get<bool>());
  EXPECT_EQ(handed[1]["size"], over.size());
  const json stored = Seen(job_)["stored"];
  ASSERT_EQ(stored.size(), 1u) << stored;
  EXPECT_EQ(stored[0], json({{"name", "ckpt-1.bin"}, {"authorized", true}}));
  const auto puts = device_.standin().storage().seen();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_FALSE(puts[0].authorized);
  EXPECT_EQ(puts[0].size, over.size());
  EXPECT_EQ(puts[0].sha256, testing::Sha256(over));
}

// A refusal is read from its status line however long its body runs.
TEST_F(CheckpointTest, ARefusalWithALongAnswerIsNotHandedIn) {
  using tarnwick::testing::standin::Scripted;
  Put("ckpt-1.bin", "one");
  for (const std::size_t pad : {std::size_t{10}, std::size_t{65536}, std::size_t{200000}}) {
    SCOPED_TRACE(pad);
    device_.standin().script(
        "POST", "/api/v1/device/jobs/" + job_ + "/checkpoints",
        Scripted{.status = 500, .body = json{{"pad", std::string(pad, 'p')}}.dump(), .times = 1});
    Checkpoints c(runner_, job_);
    c.sweep(dir_.path(), false);
    EXPECT_TRUE(c.handedIn().empty());
    ASSERT_FALSE(Log().empty());
    EXPECT_EQ(Log().back(),
              "job job-ckpt: checkpoint ckpt-1.bin was not handed in: the server answered 500");
  }
}

// The job swaps its checkpoint while the hand-in waits for the service:
// for a link to a host file, and by rewriting it in place.
TEST_F(CheckpointTest, SwapsBetweenTheCheckAndTheReadAreRefused) {
  tarnwick::testing::TempDir host;
  const std::string secret(Checkpoints::kInline + 10, 's');
  std::ofstream(host / "secret", std::ios::binary) << secret;
  const std::string original(Checkpoints::kInline + 10, 'o');
  auto& standin = device_.standin();
  const std::string upload = standin.storage().base_url() + "/upload/" + job_ + "/held";
  const auto held_answer = [&] {
    standin.script("POST", "/api/v1/device/jobs/" + job_ + "/checkpoints",
                   Scripted{.body = json({{"kept", false}, {"upload", upload}}).dump(),
                            .delay_ms = 1000,
                            .times = 1});
  };
  // Runs a final sweep; `swap` runs while the service holds its answer back.
  const auto sweep_with = [&](Checkpoints& c, const std::function<void()>& swap) {
    standin.clear_requests();
    auto sweeping = std::async(std::launch::async, [&] { c.sweep(dir_.path(), true); });
    for (int i = 0; i < 2000 && standin.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(standin.requests().empty());
    swap();
    sweeping.get();
  };

  Checkpoints c(runner_, job_);
  Put("ckpt-1.bin", original);
  held_answer();
  sweep_with(c, [&] {
    fs::create_symlink(host / "secret", dir_ / "swap");
    fs::rename(dir_ / "swap", dir_ / "ckpt-1.bin");
  });
  auto puts = standin.storage().seen();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].sha256, testing::Sha256(original)) << "the file checked is the file sent";
  EXPECT_EQ(Seen(job_)["stored"].size(), 1u);
  c.sweep(dir_.path(), true);
  EXPECT_EQ(standin.storage().seen().size(), 1u) << "the link is never followed";

  fs::remove(dir_ / "ckpt-1.bin");
  Put("ckpt-2.bin", original);
  held_answer();
  log_.clear();
  sweep_with(c, [&] {
    std::fstream f(dir_ / "ckpt-2.bin", std::ios::in | std::ios::out | std::ios::binary);
    f << "rewritten";
  });
  EXPECT_EQ(Log(), std::vector<std::string>{"job job-ckpt: checkpoint ckpt-2.bin was not handed "
                                            "in: it changed while it was being read"});
  // Storage sees the cut-off upload end when the connection closes.
  for (int i = 0; i < 500 && standin.storage().seen().size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  puts = standin.storage().seen();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_LT(puts[1].size, original.size()) << "the upload is cut off before its end";
  EXPECT_EQ(Seen(job_)["stored"].size(), 1u) << "nothing more is reported stored";
  EXPECT_FALSE(c.handedIn().contains("ckpt-2.bin"));
}

}  // namespace
}  // namespace tarnwick::jobrun
