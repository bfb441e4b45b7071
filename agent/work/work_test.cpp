#include "agent/work/work.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/tools/process.hpp"

namespace tarnwick::work {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(CPUHash, DigestsChainFromTheSeed) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {R"({"rounds": 1})", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {R"({"seed": "abc", "rounds": 1})",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {R"({"seed": "abc", "rounds": 2})",
       "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
      // Names match without regard to case; unknown names and null are ignored.
      {R"({"SEED": "", "Rounds": 3, "extra": [1], "seed": null})",
       "aa6ac2d4961882f42a345c7615f4133dde8e6d6e7c1b6b40ae4ff6ee52c393d0"},
  };
  for (const auto& c : cases) {
    auto r = CPUHash(base::Context::background(), c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ((*r)["digest"], c.digest) << c.input;
    EXPECT_TRUE((*r)["ms"].is_number_integer());
  }
}

// An input of very many members, at the top or inside one, is read in one
// pass: built as a whole document first, it took hours, and the task could
// not be stopped meanwhile.
TEST(CPUHash, AnInputOfVeryManyMembersIsReadInOnePass) {
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  for (const std::string& input : {"{" + many + R"("rounds": 1})",
                                   R"({"rounds": 1, "extra": {)" + many + R"("last": [1]}})"}) {
    auto r = CPUHash(base::Context::background(), input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["digest"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

TEST(CPUHash, UnreadableOrOutOfRangeInputIsErrInput) {
  for (const char* input :
       {R"({"rounds": 0})", R"({"rounds": 5000001})", R"({"seed": "x"})", R"({"rounds": "5"})",
        R"({"rounds": 1.5})", R"({"rounds": 1, "seed": 5})", R"([1])", "not json", "",
        R"({"rounds": 99999999999999999999})"}) {
    auto r = CPUHash(base::Context::background(), input);
    ASSERT_FALSE(r) << input;
    EXPECT_TRUE(base::is(r.error(), ErrInput())) << input << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "the task's input is not valid for this workload");
  }
  EXPECT_TRUE(CPUHash(base::Context::background(), R"({"rounds": 5000000})"));
}

TEST(CPUHash, AnEndedContextStopsItBeforeAnyHashing) {
  const auto ctx = base::Context::background().with_cancel();
  ctx.cancel();
  auto r = CPUHash(ctx, R"({"rounds": 5000000})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled()));
}

// A stand-in interpreter: a shell script that ignores the benchmark script
// and prints what the case asks for.
class GPUBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::getenv("TARNWICK_PYTHON") ? std::getenv("TARNWICK_PYTHON") : "";
    ::setenv("TARNWICK_LEAKED_MARKER", "1", 1);
  }
  void TearDown() override {
    ::setenv("TARNWICK_PYTHON", old_.c_str(), 1);
    ::unsetenv("TARNWICK_LEAKED_MARKER");
  }
  // Makes the interpreter run `body` and uses it.
  std::string interpreter(const std::string& body) {
    const std::string path = dir_ / ("python-" + std::to_string(++made_));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("TARNWICK_PYTHON", path.c_str(), 1);
    return path;
  }
  testing::TempDir dir_;
  std::string old_;
  int made_ = 0;
};

TEST_F(GPUBenchTest, UnreadableOrOutOfRangeInputIsErrInput) {
  interpreter("echo '{}'");
  for (const char* input :
       {R"({"seconds": 0.5})", R"({"fill_pct": 50})", R"({"seconds": 61})",
        R"({"seconds": 6, "fill_pct": 90.5})", R"({"seconds": 6, "fill_pct": -1})",
        R"({"seconds": 6, "seed": 1.5})", R"({"seconds": "6"})", "[]"}) {
    auto r = GPUBench(base::Context::background(), input);
    ASSERT_FALSE(r) << input;
    EXPECT_TRUE(base::is(r.error(), ErrInput())) << input << ": " << r.error().message();
  }
  for (const char* input : {R"({"seconds": 60, "fill_pct": 90})", R"({"seconds": 1})"}) {
    EXPECT_TRUE(GPUBench(base::Context::background(), input)) << input;
  }
}

TEST_F(GPUBenchTest, TheScriptsOutputDecidesTheResult) {
  const struct {
    const char* body;
    std::optional<std::string> error;  // nullopt: a result with "boxed" "no"
  } cases[] = {
      {R"(echo '  {"gpu": "Card", "fp32_tflops": 12.5}  ')", std::nullopt},
      {R"(echo '{"error": 5}')", std::nullopt},
      {R"(echo '{"error": "PyTorch sees no CUDA accelerator", "torch": "2.1"}')",
       "PyTorch sees no CUDA accelerator"},
      {R"(echo '{}'; echo '{}')", "the benchmark printed something that is not its result"},
      {"true", "the benchmark printed something that is not its result"},
      {R"(echo '[1]')", "the benchmark printed something that is not its result"},
      {R"(echo '{}'; exit 3)", "the benchmark did not finish: exit status 3"},
      {"kill -9 $$", "the benchmark did not finish: signal: killed"},
  };
  for (const auto& c : cases) {
    interpreter(c.body);
    auto r = GPUBench(base::Context::background(), R"({"seconds": 6})");
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), *c.error) << c.body;
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ((*r)["boxed"], "no") << c.body;
    }
  }
}

TEST_F(GPUBenchTest, TheOpenRunGetsItsArgumentsFoldersAndNothingOfOurEnvironment) {
  interpreter(
      R"sh(modes=$(stat -c %a "$1" "$HOME" "$HOME/.." | tr '\n' ' ')
printf '{"args": "%s", "home": "%s", "pwd": "%s", "marker": "%s", "path": "%s", "modes": "%s"}' \
  "$*" "$HOME" "$(pwd)" "${TARNWICK_LEAKED_MARKER:-}" "$PATH" "$modes")sh");
  auto r = GPUBench(base::Context::background(),
                    R"({"Seed": 7, "seconds": 6.5, "fill_pct": 0, "other": true})");
  ASSERT_TRUE(r) << r.error().message();
  const std::string home = (*r)["home"];
  EXPECT_TRUE(std::regex_match(home, std::regex(".*/tarnwick-bench-[^/]+/work"))) << home;
  EXPECT_EQ((*r)["args"],
            std::filesystem::path(home).parent_path().string() + "/code/bench.py 7 6.5 0.0");
  EXPECT_EQ((*r)["pwd"], home);
  EXPECT_EQ((*r)["marker"], "");
  EXPECT_EQ((*r)["path"], "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ((*r)["modes"], "644 777 755 ");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home).parent_path()))
      << "the temporary folder is removed";
}

TEST_F(GPUBenchTest, NoInterpreterIsNamedAsSuch) {
  ::setenv("TARNWICK_PYTHON", (dir_ / "missing-python").c_str(), 1);
  auto r = GPUBench(base::Context::background(), R"({"seconds": 6})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no Python was found for the benchmark");
}

// The real script with a Python that has no PyTorch.
TEST_F(GPUBenchTest, TheScriptSaysWhenPyTorchIsMissing) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const auto probe = testing::run_program({"/usr/bin/python3", "-c", "import torch"});
  if (probe.status == 0) GTEST_SKIP() << "this Python has PyTorch";
  ::setenv("TARNWICK_PYTHON", "/usr/bin/python3", 1);
  auto r = GPUBench(base::Context::background(), R"({"seconds": 6, "fill_pct": 50, "seed": 1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PyTorch is not installed for this Python");
}

// The real script against a stand-in PyTorch with one fake card: its
// measuring path, which needs a CUDA card otherwise.
TEST_F(GPUBenchTest, TheScriptMeasuresAndFillsWithAFakeCard) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string fake = std::string(TARNWICK_SOURCE_DIR) + "/testing/fakes/python";
  const struct {
    const char* cuda;
    const char* input;
    std::optional<std::string> error;
    int filled_mb;
  } cases[] = {
      {"1", R"({"seconds": 1, "fill_pct": 50, "seed": 1})", std::nullopt, 3072},
      {"1", R"({"seconds": 1, "fill_pct": 0})", std::nullopt, 0},
      {"0", R"({"seconds": 1})", "PyTorch sees no CUDA accelerator", 0},
  };
  for (const auto& c : cases) {
    interpreter(std::string("FAKE_TORCH_CUDA=") + c.cuda +
                " PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=" + fake + " exec /usr/bin/python3 \"$@\"");
    auto r = GPUBench(base::Context::background(), c.input);
    if (c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ((*r)["gpu"], "Fake Card");
    EXPECT_EQ((*r)["torch"], "2.0.0-fake");
    EXPECT_EQ((*r)["memory_total_mb"], 8192);
    EXPECT_EQ((*r)["memory_free_mb"], 6144);
    EXPECT_EQ((*r)["filled_mb"], c.filled_mb) << c.input;
    EXPECT_GT((*r)["fp32_tflops"].get<double>(), 0);
    EXPECT_GT((*r)["fp16_tflops"].get<double>(), 0);
    EXPECT_GE((*r)["seconds"].get<double>(), 1.0);
    EXPECT_EQ((*r)["boxed"], "no");
    EXPECT_EQ(r->size(), 9u) << r->dump();
  }
}

struct BoxCall {
  std::string id, code, work;
  std::vector<std::string> argv;
  int seconds = 0, memory_mb = 0;
};

// A sandbox whose box runs `body` as the process.
Sandbox sandbox_running(const std::string& body, BoxCall* call) {
  Sandbox s;
  s.CanIsolate = [] { return base::Status(); };
  s.BoxCommand = [body, call](const base::Context&, const std::string& id, const std::string& code,
                              const std::string& work, const std::vector<std::string>& argv,
                              int seconds, int memory_mb) -> base::Result<quiet::Command> {
    *call = {id, code, work, argv, seconds, memory_mb};
    quiet::Command c;
    c.argv = {"/bin/sh", "-c", body};
    return c;
  };
  return s;
}

TEST_F(GPUBenchTest, ABoxedRunIsTriedFirstAndFallsBackToTheOpen) {
  const std::string python = interpreter(R"(echo '{"where": "open"}')");
  const struct {
    const char* box;
    const char* where;
    const char* boxed;
  } cases[] = {
      {R"(echo '{"where": "box", "error": null}')", "box", "yes"},
      {R"(echo '{"where": "box", "error": "no CUDA"}')", "open", "no"},
      {"exit 1", "open", "no"},
      {"echo nonsense", "open", "no"},
  };
  for (const auto& c : cases) {
    BoxCall call;
    auto r = GPUBench(base::Context::background(), R"({"seconds": 6.5, "seed": 3})",
                      sandbox_running(c.box, &call));
    ASSERT_TRUE(r) << c.box << ": " << r.error().message();
    EXPECT_EQ((*r)["where"], c.where) << c.box;
    EXPECT_EQ((*r)["boxed"], c.boxed) << c.box;
    EXPECT_TRUE(std::regex_match(call.id, std::regex("bench-[0-9a-f]{12}"))) << call.id;
    EXPECT_EQ(call.argv,
              (std::vector<std::string>{python, "/job/code/bench.py", "3", "6.5", "0.0"}))
        << "fill_pct reads as zero when absent";
    EXPECT_EQ(call.seconds, 126);
    EXPECT_EQ(call.memory_mb, 16384);
    EXPECT_TRUE(call.work.ends_with("/work")) << call.work;
    EXPECT_TRUE(call.code.ends_with("/code")) << call.code;
  }
  // A box that cannot be described is not fatal either.
  Sandbox broken = sandbox_running("true", nullptr);
  broken.BoxCommand = [](auto&&...) -> base::Result<quiet::Command> {
    return base::fail("no unit");
  };
  auto r = GPUBench(base::Context::background(), R"({"seconds": 6})", broken);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["boxed"], "no");
}

TEST_F(GPUBenchTest, CancellingDuringTheBoxedRunEndsTheWorkload) {
  interpreter(R"(echo '{"where": "open"}')");
  BoxCall call;
  const auto ctx = base::Context::background().with_cancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = GPUBench(ctx, R"({"seconds": 6})", sandbox_running("sleep 30", &call));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Builtin, HoldsTheTwoWorkloads) {
  const auto table = Builtin();
  ASSERT_EQ(table.size(), 2u);
  auto hash = table.at("cpu-hash@1")(base::Context::background(), R"({"rounds": 1})");
  ASSERT_TRUE(hash);
  EXPECT_EQ((*hash)["digest"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(table.contains("gpu-bench@1"));
}

}  // namespace
}  // namespace tarnwick::work
