// How long a boxed run takes from its start to the job's first instruction
// (verification, the folder's check, the ground, the unit) against a bare
// transient unit with the same properties, both in the systemd box of the
// isolation tooling. Both programs are echo: the clock stops at the first
// byte it writes.
// Uses the fixture named by TARNWICK_ISOLATION_ENV when there is one, else
// starts its own (root needed) and stops it afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/guard/box.hpp"
#include "agent/guard/test/job.hpp"
#include "agent/guard/test/sign.hpp"
#include "bench/ratio_reporter.hpp"
#include "testing/isolation/isolation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::string root, code, envelope;
  guard::testsign::Signer signer;
  guard::testjob::Job job;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BareUnit(benchmark::State& state) {
  auto& f = fixture();
  const std::string work = f.root + "/bare-work";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::all);
  guard::Box box;
  box.Unit = guard::unitName("bench-bare");
  box.Limits = {.max_seconds = 30, .mem_mb = 256, .network = false, .cpu_cores = 0, .disk_mb = 0};
  box.Code = f.code;
  box.Work = work;
  box.Env = guard::jobEnv("bench-bare", "lease-1");
  auto args = box.SandboxArgs({"/bin/echo", "first"});
  if (!args) {
    state.SkipWithError(args.error().message().c_str());
    return;
  }
  base::ChildSpec spec;
  spec.argv = {"systemd-run"};
  spec.argv.insert(spec.argv.end(), args->begin(), args->end());
  spec.out = base::Stream::pipe;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto child = base::Child::start(spec);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      return;
    }
    char byte;
    const bool got = ::read(child->out().get(), &byte, 1) == 1;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!got || child->reap().code != 0) {
      state.SkipWithError("systemd-run echo failed");
      return;
    }
  }
}
BENCHMARK(BareUnit)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

void BoxedRun(benchmark::State& state) {
  auto& f = fixture();
  guard::RunOptions options;
  options.DeviceID = f.job.device;
  options.Dir = f.code;
  options.Interpreter = "/bin/echo";
  options.KeepCode = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::optional<Clock::time_point> first;
    options.Stdout = [&](std::string_view) {
      if (!first) first = Clock::now();
    };
    auto ran =
        guard::RunWith(base::Context::background(), f.envelope, f.signer.PublicKey(), options);
    if (!ran.status || !ran.result || ran.result->ExitCode != 0) {
      state.SkipWithError(ran.status ? "the boxed run failed"
                                     : ran.status.error().message().c_str());
      return;
    }
    if (!first) {
      state.SkipWithError("the boxed run printed nothing");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*first - t0).count());
  }
}
BENCHMARK(BoxedRun)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

// One ask of the system manager whether it runs: what every boxed start
// paid before the answer was kept for the process.
void IsolationProbe(benchmark::State& state) {
  for (auto _ : state) {
    auto ran =
        guard::commander().Run(base::Context::background(), "systemctl", {"is-system-running"});
    if (ran.output != "running" && ran.output != "degraded") {
      state.SkipWithError("the box's system manager does not answer");
      return;
    }
  }
}
BENCHMARK(IsolationProbe)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string own;  // the fixture this program started, if any
  const char* given = std::getenv("TARNWICK_ISOLATION_ENV");
  if (given == nullptr || !fs::exists(given)) {
    own = fs::temp_directory_path() / ("tarnwick-box-bench-" + std::to_string(getpid()) + ".env");
    ::setenv("TARNWICK_ISOLATION_ENV", own.c_str(), 1);
    const std::string script = std::string(TARNWICK_SOURCE_DIR) + "/testing/isolation/fixture.sh";
    if (shell(script + " up " + own + " >&2") != 0) {
      std::fprintf(stderr, "box_start_bench: the isolation fixture did not start\n");
      shell(script + " down " + own);
      return 1;
    }
  }
  auto iso = testing::IsolationEnv::load();
  int status = 0;
  if (!iso.ok()) {
    std::fprintf(stderr, "box_start_bench: %s\n", iso.error().c_str());
    status = 1;
  } else {
    for (const auto& [key, value] : iso.child_env()) ::setenv(key.c_str(), value->c_str(), 1);
    auto& f = fixture();
    f.root = iso.root() + "/box-start-bench-" + std::to_string(getpid());
    f.code = f.root + "/code";
    f.job.id = "bench-boxed";
    f.job.files = {{"main.py", "pass\n"}};
    f.envelope = f.job.Write(f.code, f.signer);
    tarnwick::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Ratio("BoxedRun", "BareUnit", "(target: at most 1.1)");
    const auto boxed = reporter.Time("BoxedRun"), bare = reporter.Time("BareUnit"),
               probe = reporter.Time("IsolationProbe");
    if (boxed && bare && probe) {
      // What asking at every start would cost on top (here: nsenter into the
      // box for every call).
      std::printf("%-20s / %-12s = %.2f  (had every start asked the system manager)\n",
                  "BoxedRun+Probe", "BareUnit", (*boxed + *probe) / *bare);
    }
    fs::remove_all(f.root);
  }
  benchmark::Shutdown();
  if (!own.empty()) {
    shell(std::string(TARNWICK_SOURCE_DIR) + "/testing/isolation/fixture.sh down " + own);
  }
  return status;
}
