#include "agent/inspect/sampler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/async.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::inspect {
namespace {

using namespace std::chrono_literals;
using Clock = Sampler::Clock;

TEST(ParseSample, RowsOfFiveOrMore) {
  auto rows = ParseSample("87, 20000, 24564, 71, 310.25\n[N/A], 10, 16384, [N/A], [N/A]\n1,2,3\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (GPUSample{87.0, 20000.0, 24564.0, 71.0, 310.25}));
  EXPECT_EQ(rows[1], (GPUSample{std::nullopt, 10.0, 16384.0, std::nullopt, std::nullopt}));
}

TEST(ParseNetDev, SumsEveryInterfaceButLoopback) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 9000 10 0 0 0 0 0 0 9000 10 0 0 0 0 0 0\n"
      "  eth0: 1000 5 0 0 0 0 0 0 300 3 0 0 0 0 0 0\n"
      " wlan0:500 2 0 0 0 0 0 0 200 1 0 0 0 0 0 0\n"
      " bad0: x y\n";
  auto counters = ParseNetDev(text);
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->rx, 1500u);
  EXPECT_EQ(counters->tx, 500u);
  EXPECT_FALSE(ParseNetDev("Inter-|\n face |\n"));
}

// A sampler on a hand-stepped clock and scripted counters.
struct Stepped {
  Clock::time_point t = Clock::time_point() + 1h;
  std::vector<std::optional<NetCounters>> counters;
  std::size_t next = 0;
  Sampler sampler;
  Stepped() {
    sampler.Now = [this] { return t; };
    sampler.Net = [this] { return counters[next++]; };
  }
  Sample measure(Clock::duration after) {
    t += after;
    sampler.Measure(base::Context::background());
    return *sampler.Latest();
  }
};

TEST(Sampler, RatesNeedABaselineTimeAndGrowingCounters) {
  Stepped s;
  s.counters = {NetCounters{1000, 1000},
                NetCounters{126000, 26000},  // +125000 / +25000 bytes in 10 s
                NetCounters{500, 26000},     // received counter went down (a reset)
                NetCounters{13000, 26100},   // fresh baseline from the reset
                std::nullopt,                // counters gone: baseline cleared
                NetCounters{20000, 30000},
                NetCounters{20000, 30000}};
  Sample first = s.measure(0s);
  EXPECT_FALSE(first.NetRxKbps);
  EXPECT_FALSE(first.NetTxKbps);

  Sample second = s.measure(10s);
  EXPECT_EQ(second.NetRxKbps, 100.0);
  EXPECT_EQ(second.NetTxKbps, 20.0);

  Sample down = s.measure(10s);
  EXPECT_FALSE(down.NetRxKbps);
  EXPECT_FALSE(down.NetTxKbps);

  Sample after_reset = s.measure(4s);
  EXPECT_EQ(after_reset.NetRxKbps, 25.0);  // 12500 bytes in 4 s
  EXPECT_EQ(after_reset.NetTxKbps, 0.2);

  EXPECT_FALSE(s.measure(10s).NetRxKbps);
  EXPECT_FALSE(s.measure(10s).NetRxKbps);  // first with the new baseline
  Sample same_time = s.measure(0s);        // no time passed: no rate
  EXPECT_FALSE(same_time.NetRxKbps);
  EXPECT_FALSE(same_time.GPUs);  // no query: no rows
  EXPECT_FALSE(same_time.PowerW);
}

TEST(Sampler, LatestExpiresAfterMaxAge) {
  Stepped s;
  s.counters.assign(3, std::nullopt);
  EXPECT_FALSE(s.sampler.Latest());  // nothing measured yet
  s.measure(0s);
  s.t += 45s;
  EXPECT_TRUE(s.sampler.Latest());
  s.t += 1s;
  EXPECT_FALSE(s.sampler.Latest());

  s.sampler.MaxAge = 5s;
  s.measure(0s);
  s.t += 6s;
  EXPECT_FALSE(s.sampler.Latest());
}

class LiveQuerying : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_FAKE_NVIDIA_SMI", smi.path().c_str(), 1);
    Sources sources;
    sources.root = root.path();
    sources.nvidia_smi = std::string(TARNWICK_BIN_DIR) + "/fake/nvidia-smi";
    sources.limit = 2s;
    ForThisMachine(sampler, sources);
    std::filesystem::create_directories(root / "proc/net");
    std::ofstream(root / "proc/net/dev") << "h\nh\n eth0: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n";
  }
  void TearDown() override { ::unsetenv("TARNWICK_FAKE_NVIDIA_SMI"); }
  testing::TempDir smi, root;
  Sampler sampler;
};

TEST_F(LiveQuerying, RowsAndTotalPowerFromTheTool) {
  std::ofstream(smi / "live.csv") << "87, 20000, 24564, 71, 300.5\n10, 5, 24564, 40, 50.04\n";
  sampler.Measure(base::Context::background());
  auto sample = sampler.Latest();
  ASSERT_TRUE(sample);
  ASSERT_TRUE(sample->GPUs);
  EXPECT_EQ(sample->GPUs->size(), 2u);
  EXPECT_EQ(sample->PowerW, 350.5);
  EXPECT_FALSE(sample->NetRxKbps);  // the first measurement has the baseline only

  std::filesystem::remove(smi / "live.csv");
  std::ofstream(smi / "live.fail");
  sampler.Measure(base::Context::background());
  sample = sampler.Latest();
  ASSERT_TRUE(sample);
  EXPECT_FALSE(sample->GPUs);
  EXPECT_FALSE(sample->PowerW);
}

TEST(ToolLookup, ABareNameIsFoundOnPathOnceAndLookedForAgainAtMostEachMinute) {
  testing::TempDir bin, smi;
  ::setenv("TARNWICK_FAKE_NVIDIA_SMI", smi.path().c_str(), 1);
  std::ofstream(smi / "live.csv") << "1, 2, 3, 4, 5\n";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  Sample::Clock::time_point t{};
  Sources sources;
  sources.nvidia_smi = "nvidia-smi";
  sources.limit = 2s;
  auto query = LiveQuery(sources, [&] { return t; });
  auto install = [&] {
    std::filesystem::copy_file(std::string(TARNWICK_BIN_DIR) + "/fake/nvidia-smi",
                               bin / "nvidia-smi");
  };

  EXPECT_FALSE(query(base::Context::background()));  // not there
  install();
  t += 59s;
  EXPECT_FALSE(query(base::Context::background()));  // not looked for again yet
  t += 2s;
  EXPECT_TRUE(query(base::Context::background()));  // a minute on: found
  EXPECT_TRUE(query(base::Context::background()));

  std::filesystem::remove(bin / "nvidia-smi");
  EXPECT_FALSE(query(base::Context::background()));  // gone: forgotten
  install();
  t += 61s;
  EXPECT_TRUE(query(base::Context::background()));  // back, found at the next look

  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("TARNWICK_FAKE_NVIDIA_SMI");
}

TEST_F(LiveQuerying, RunMeasuresUntilTheContextEnds) {
  std::ofstream(smi / "live.csv") << "1, 2, 3, 4, 5\n";
  sampler.Every = 5ms;
  base::async::Runtime runtime(1, 1);
  auto ctx = base::Context::background().with_cancel();
  std::promise<void> ended;
  base::async::spawn(
      runtime.executor(),
      [](Sampler& s, base::Context c, base::async::Pool& pool,
         std::promise<void>& done) -> base::async::Task<void> {
        co_await s.Run(c, pool);
        done.set_value();
      }(sampler, ctx, runtime.pool(), ended),
      "sampler");
  // Wait for a few measurements through the calls file of the fake tool.
  int calls = 0;
  for (int i = 0; i < 1000 && calls < 3; ++i) {
    std::this_thread::sleep_for(5ms);
    std::ifstream in(smi / "calls");
    std::string line;
    for (calls = 0; std::getline(in, line);) ++calls;
  }
  EXPECT_GE(calls, 3);
  auto sample = sampler.Latest();
  ASSERT_TRUE(sample);
  ASSERT_TRUE(sample->GPUs);
  EXPECT_EQ(sample->GPUs->front().PowerW, 5.0);
  ctx.cancel();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwick::inspect
