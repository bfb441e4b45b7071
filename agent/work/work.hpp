// The built-in workloads the service asks for by name, without a signed job:
// "cpu-hash@1", an iterated SHA-256 that measures the processor, and
// "gpu-bench@1", an accelerator benchmark run by a small embedded Python
// script with PyTorch (also what the bench verb runs).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/quiet/quiet.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::work {

// A workload: the task's context and raw JSON input, a JSON object or an error.
using Workload =
    std::function<base::Result<nlohmann::json>(const base::Context&, const std::string& input)>;

// Every unreadable or out-of-range input.
const base::Error& ErrInput();

// How a built-in workload may be boxed on this machine. Either member empty:
// the machine cannot box work, and the benchmark runs in the open.
struct Sandbox {
  // No error when this machine can box work.
  std::function<base::Status()> CanIsolate{};
  // The sandbox command for a built-in workload: box id, code folder, work
  // folder, command line, time limit in whole seconds, memory limit in MB.
  std::function<base::Result<quiet::Command>(
      const base::Context&, const std::string& id, const std::string& code_dir,
      const std::string& work_dir, const std::vector<std::string>& argv, int seconds,
      int memory_mb)>
      BoxCommand{};
};

// {"seed": text, "rounds": 1..5,000,000} to {"digest": hex, "ms": whole ms}.
base::Result<nlohmann::json> CPUHash(const base::Context& ctx, const std::string& input);

// {"seed": integer, "seconds": 1..60, "fill_pct": 0..90} to the script's
// object with "boxed" added. The interpreter is TARNWICK_PYTHON, else python3.
base::Result<nlohmann::json> GPUBench(const base::Context& ctx, const std::string& input,
                                      const Sandbox& sandbox = {});

// Runs a prepared benchmark process to its end; the one JSON object it printed.
base::Result<nlohmann::json> BenchOutput(const base::Context& ctx, const quiet::Command& command);

// The table of built-in workloads by name.
std::map<std::string, Workload> Builtin(const Sandbox& sandbox = {});

// The benchmark script, written whole at every run.
extern const char* const kBenchScript;

}  // namespace tarnwick::work
