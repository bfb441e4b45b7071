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
#include "desktop/src/agent/test/fake_agent.hpp"
#include "desktop/src/pairing/refresh.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing::FakeAgentHome home;
  auto& agent = home.agent;
  const auto& dir = home.dir;
  const json status = {{"version", "0.7.0"},   {"device_id", "dev-1"},    {"name", "rig"},
                       {"server", "http://x"}, {"connected", true},       {"paused", false},
                       {"can_run_jobs", true}, {"models", json::object()}};
  auto child = home.plan({{"connect", {{"control", "ok"}, {"status", status}}}}) && home.enrol()
                   ? home.run_elsewhere()
                   : std::nullopt;
  if (!child) {
    std::fprintf(stderr, "the fake agent did not start\n");
    return 1;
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

  const std::size_t calls_before = home.calls().size();
  double t0 = cpu_seconds();
  for (int i = 0; i < rounds; ++i) desktop::pairing::agent_refresh(agent, line, settings, inputs);
  const double refresh = (cpu_seconds() - t0) / rounds;
  const std::size_t calls = home.calls().size() - calls_before;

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
