// What the agent reports about this machine: the hardware report the service
// asks for, the live accelerator sample behind the readings (sampler.hpp), and
// the hashed machine id sent at enrolment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tarnwick_version.hpp"

namespace tarnwick::inspect {

inline constexpr const char* AgentVersion = kAgentVersion;

struct CPU {
  std::optional<std::string> model{};
  int cores = 0;  // logical processors this process may run on
};

// One accelerator; every member may be unknown.
struct GPU {
  std::optional<std::string> name{};
  std::optional<std::int64_t> memory_mb{};
  std::optional<std::string> driver{};
  std::optional<std::string> uuid{};
  std::optional<std::string> serial{};
  std::optional<double> temperature_c{};
  std::optional<double> power_w{};
  std::optional<double> power_limit_w{};
  bool operator==(const GPU&) const = default;
};

// The hardware report; ToJSON writes it with its keys in this order.
struct Report {
  std::string os = "linux";
  std::string arch = "amd64";
  std::optional<std::string> os_version{};
  std::optional<std::string> hostname{};
  std::optional<std::string> machine_id{};
  std::optional<std::string> system_serial{};
  CPU cpu{};
  std::optional<std::int64_t> memory_mb{};
  std::optional<std::int64_t> disk_free_mb{};
  std::optional<std::int64_t> disk_total_mb{};
  std::optional<std::int64_t> network_mbps{};
  std::optional<double> power_w{};
  std::vector<GPU> gpus{};
  std::string agent_version = AgentVersion;
  std::vector<std::string> isolation{};
  std::optional<std::string> container_runtime{};
  bool kvm = false;
  std::vector<std::string> access{};
  // Raw JSON text of the models this machine serves; the key is left out
  // when absent. Collect leaves it absent.
  std::optional<std::string> models{};
};

// The compact JSON text of a report. Texts that are not valid UTF-8 have the
// bad bytes replaced; a `models` text that is not JSON is written as null.
std::string ToJSON(const Report& report);

// What the isolation box offers on this machine.
struct Isolation {
  std::vector<std::string> tiers{};
  std::optional<std::string> container_runtime{};
  bool kvm = false;
};

// Runs one inspection command and gives its standard output; an error for a
// failure to start, a non-zero exit or the time limit.
using Runner = std::function<base::Result<std::string>(const base::Context&,
                                                       const std::vector<std::string>& argv)>;

// Where Collect looks. Every file is read under `root`, so tests use fixture
// trees: proc/cpuinfo, proc/meminfo, proc/sys/kernel/hostname, etc/os-release,
// etc/machine-id, sys/class/dmi/id/product_serial, sys/class/drm/card*,
// sys/module/*/version and usr/share/misc/pci.ids (or usr/share/hwdata/pci.ids).
struct Sources {
  std::string root = "/";
  // The accelerator tool, looked up on PATH unless it holds a "/".
  std::string nvidia_smi = "nvidia-smi";
  // The limit of each inspection command; the process is killed at it.
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
  // Runs commands; unset: hidden child processes under `limit`.
  Runner run{};
  // The isolation tiers, container runtime and virtualisation of this
  // machine; unset: none.
  std::function<Isolation(const base::Context&)> isolation{};
};

// The hardware report of this machine. Never fails: what cannot be read is
// null (or empty).
Report Collect(const base::Context& ctx, const Sources& sources = {});

// The SHA-256 of the trimmed machine id as 64 lower-case hex characters;
// nullopt for an empty id.
std::optional<std::string> HashMachineID(std::string_view raw);

// This machine's hashed id, read from ROOT/etc/machine-id (then
// ROOT/var/lib/dbus/machine-id); nullopt when neither can be read.
std::optional<std::string> MachineID(const base::Context& ctx, const std::string& root = "/");

// The pure steps, each on one captured text.
std::optional<std::string> CleanSerial(std::string_view serial);
// nvidia-smi's CSV of the full or the short accelerator query.
std::vector<GPU> ParseNvidia(std::string_view csv);
// One display adapter as the system lists it, each field as written ("" when
// unknown).
struct DisplayAdapter {
  std::string name;
  std::string memory_bytes;
  std::string driver;  // the driver's version
};
// The real adapters among those listed: each name once, no basic, remote,
// virtual or mirror ones, and only the large ones when any has 2 GiB or more.
std::vector<GPU> PickDisplays(const std::vector<DisplayAdapter>& listed);

// The value rules of the report.
namespace rules {
// Trimmed; empty gives null; cut to 120 bytes on a character boundary.
std::optional<std::string> Text(std::string_view s);
// As Text, but empty, bracketed ("[N/A]", "[Not Supported]") or "N/A" give null.
std::optional<std::string> Known(std::string_view s);
// A decimal number that is finite and not negative; else null.
std::optional<double> Number(std::string_view s);
// Null for an empty list or any null member; else the sum to one decimal.
std::optional<double> Total(const std::vector<std::optional<double>>& values);
}  // namespace rules

// CSV as nvidia-smi writes it: comma separated, leading spaces of fields
// dropped, standard quoting, rows of any length. Not valid CSV: no rows.
std::vector<std::vector<std::string>> ParseCSV(std::string_view text);

// This platform's display adapters (from ROOT/sys/class/drm).
std::vector<DisplayAdapter> DisplayAdapters(const std::string& root);

}  // namespace tarnwick::inspect
