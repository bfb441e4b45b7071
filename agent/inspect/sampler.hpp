// The live sample behind the readings: accelerator load, memory, temperature
// and power from nvidia-smi, and the network's rates from the byte counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/inspect/inspect.hpp"
#include "base/async_fwd.hpp"
#include "base/context.hpp"

namespace tarnwick::inspect {

struct GPUSample {
  std::optional<double> UtilPct{};
  std::optional<double> MemoryUsedMB{};
  std::optional<double> MemoryTotalMB{};
  std::optional<double> TemperatureC{};
  std::optional<double> PowerW{};
  bool operator==(const GPUSample&) const = default;
};

struct Sample {
  using Clock = std::chrono::steady_clock;
  // Absent when the query failed or gave no rows.
  std::optional<std::vector<GPUSample>> GPUs{};
  std::optional<double> PowerW{};
  std::optional<double> NetRxKbps{};
  std::optional<double> NetTxKbps{};
  Clock::time_point At{};
};

// Total bytes received and sent over the network so far.
struct NetCounters {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

// Rows of the live query's CSV with at least five fields.
std::vector<GPUSample> ParseSample(std::string_view csv);
// The byte counters of /proc/net/dev summed over every interface but "lo";
// nullopt when the text holds no interface.
std::optional<NetCounters> ParseNetDev(std::string_view text);

// The live accelerator query (nvidia-smi's utilisation, memory, temperature
// and power) run through `sources`. A tool named without a folder is looked
// up on PATH, and while it is missing again at most once a minute by `now`.
std::function<base::Result<std::string>(const base::Context&)> LiveQuery(
    Sources sources, std::function<Sample::Clock::time_point()> now = {});
// This machine's counters, from ROOT/proc/net/dev.
std::function<std::optional<NetCounters>()> NetDevCounters(std::string root = "/");

class Sampler {
 public:
  using Clock = Sample::Clock;

  // Between measurements; 10 s when zero or less.
  Clock::duration Every{};
  // Age past which the last sample no longer counts; 45 s when zero or less.
  Clock::duration MaxAge{};
  // The live accelerator query; unset: samples carry no accelerator rows.
  std::function<base::Result<std::string>(const base::Context&)> Query{};
  // Network counters; unset or nullopt: no rates.
  std::function<std::optional<NetCounters>()> Net{};
  // The clock; unset: the steady clock.
  std::function<Clock::time_point()> Now{};

  // Measures at once, then every `Every` (counted from the end of each
  // measurement) until `ctx` ends. Measurements start child processes, so
  // they run on `pool`.
  base::async::Task<void> Run(base::Context ctx, base::async::Pool& pool);
  // One measurement, stored as the last sample. Blocking.
  void Measure(const base::Context& ctx);
  // The last sample, or nullopt when there is none or it is older than MaxAge.
  std::optional<Sample> Latest() const;

 private:
  Clock::time_point now() const;

  mutable std::mutex mu_;  // the last sample
  std::optional<Sample> last_;

  std::mutex measure_mu_;  // the baseline, for callers other than Run
  struct Baseline {
    Clock::time_point at{};
    NetCounters counters{};
  };
  std::optional<Baseline> baseline_;
};

// Sets up `sampler` as the connected agent runs it: the live nvidia-smi
// query and this machine's network counters.
void ForThisMachine(Sampler& sampler, const Sources& sources = {});

}  // namespace tarnwick::inspect
