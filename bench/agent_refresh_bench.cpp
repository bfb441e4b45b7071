// What one refresh of this computer costs when nothing changes: the settings
// read, the rules worked out, one status call to the agent's control endpoint
// and the status line set. The agent is the fake agent program in a child
// process (its work is not counted). The baseline, in the same run: one bare
// loopback HTTP GET of the same endpoint with the same client.
// Prints CPU time per refresh and per GET, their ratio (target at most 2),
// and the control calls and process starts per refresh (target 1 and 0).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/child.hpp"
#include "base/files.hpp"
#include "desktop/src/pairing/refresh.hpp"
#include "testing/tools/process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tarnwick;

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Quiet final : desktop::rules::RuleInputs {
  std::optional<std::uint64_t> idle_seconds() override { return 0; }
  desktop::rules::PowerSource power() override { return desktop::rules::PowerSource::mains; }
  int minute_of_day() override { return 600; }
};

std::size_t lines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing::TempDir dir;
  desktop::agent::Agent agent;
  agent.program = std::string(TARNWICK_BIN_DIR) + "/../tests/tarnwick-fake-agent";
  agent.folder = dir / "tarnwick";
  (void)base::make_dirs(agent.folder);
  (void)base::write_file_atomic(agent.folder + "/agent.json", "{}");
  agent.control = std::make_shared<const base::http::Client>(
      base::http::Options{.timeout = 5s, .no_proxy = true});
  const json status = {{"version", "0.7.0"},   {"device_id", "dev-1"},    {"name", "rig"},
                       {"server", "http://x"}, {"connected", true},       {"paused", false},
                       {"can_run_jobs", true}, {"models", json::object()}};
  const std::string plan = dir / "plan.json";
  (void)base::write_file_atomic(plan, json({{"folder", agent.folder},
                                            {"log", dir / "log"},
                                            {"connect", {{"control", "ok"}, {"status", status}}}})
                                          .dump());
  auto child =
      base::Child::start({{agent.program, "connect", "--control"},
                          testing::environment_with({{"TARNWICK_FAKE_AGENT_PLAN", plan}})});
  if (!child) {
    std::fprintf(stderr, "the fake agent did not start: %s\n", child.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < 200 && ::access((agent.folder + "/control.json").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string settings = dir / "settings.json";
  (void)desktop::pairing::settings_write(settings, {});
  desktop::shell::KeptLine line("Starting\u2026");
  Quiet inputs;

  // Warm both paths once.
  desktop::pairing::agent_refresh(agent, line, settings, inputs);
  const json file = json::parse(*base::read_file(agent.folder + "/control.json"));
  base::http::Request get;
  get.url = "http://" + file["address"].get<std::string>() + "/v1/status";
  get.headers = {{"Authorization", "Bearer " + file["token"].get<std::string>()}};
  (void)agent.control->send(base::Context::background(), get);

  const std::size_t calls_before = lines(dir / "log.calls");
  double t0 = cpu_seconds();
  for (int i = 0; i < rounds; ++i) desktop::pairing::agent_refresh(agent, line, settings, inputs);
  const double refresh = (cpu_seconds() - t0) / rounds;
  const std::size_t calls = lines(dir / "log.calls") - calls_before;

  t0 = cpu_seconds();
  for (int i = 0; i < rounds; ++i) (void)agent.control->send(base::Context::background(), get);
  const double bare = (cpu_seconds() - t0) / rounds;

  std::printf("refresh, nothing changed : %8.1f us CPU\n", refresh * 1e6);
  std::printf("bare loopback GET        : %8.1f us CPU\n", bare * 1e6);
  std::printf("refresh / GET            : %8.2f  (target <= 2)\n", refresh / bare);
  std::printf("control calls per refresh: %8.2f  (target 1)\n",
              static_cast<double>(calls) / rounds);
  std::printf("agent starts             : %8zu  (target 0)\n", agent.starts.size());
  std::printf("status line              : %s\n", line.text().c_str());
  return 0;
}
