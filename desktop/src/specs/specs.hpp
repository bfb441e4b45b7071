// This computer's hardware as the service has it on file, the service's review
// of it, asking for a new review, and running the agent's benchmark here.
//
// Each call blocks (the network, the credential store, the agent's control
// endpoint, the benchmark's process): run it on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/api.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::specs {

struct Cpu {
  std::optional<std::string> model;
  std::optional<std::uint32_t> cores;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Cpu", r::optional("model", &Cpu::model), r::optional("cores", &Cpu::cores))
        .optional_tail();
  }
};

struct Gpu {
  std::optional<std::string> name;
  std::optional<double> memory_mb;
  std::optional<std::string> driver;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Gpu", r::optional("name", &Gpu::name),
                    r::optional("memory_mb", &Gpu::memory_mb), r::optional("driver", &Gpu::driver))
        .optional_tail();
  }
};

struct Hardware {
  std::optional<std::string> os;
  std::optional<std::string> os_version;
  std::optional<Cpu> cpu;
  std::optional<double> memory_mb;
  std::optional<double> disk_free_mb;
  std::optional<double> disk_total_mb;
  std::optional<double> network_mbps;
  std::vector<Gpu> gpus;
  std::optional<std::string> reported_at;
  nlohmann::json benchmark;  // passed on; null when none
  std::optional<std::string> benchmarked_at;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Hardware", r::optional("os", &Hardware::os),
                    r::optional("os_version", &Hardware::os_version),
                    r::optional("cpu", &Hardware::cpu),
                    r::optional("memory_mb", &Hardware::memory_mb),
                    r::optional("disk_free_mb", &Hardware::disk_free_mb),
                    r::optional("disk_total_mb", &Hardware::disk_total_mb),
                    r::optional("network_mbps", &Hardware::network_mbps),
                    r::defaulted("gpus", &Hardware::gpus),
                    r::optional("reported_at", &Hardware::reported_at),
                    r::defaulted("benchmark", &Hardware::benchmark),
                    r::optional("benchmarked_at", &Hardware::benchmarked_at))
        .optional_tail();
  }
};

struct Flag {
  std::string code;
  std::optional<std::string> severity;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Flag", r::required("code", &Flag::code),
                    r::optional("severity", &Flag::severity))
        .optional_tail();
  }
};

struct Verification {
  std::vector<Flag> flags;

  static constexpr auto fields() {
    return record::table("Verification", record::defaulted("flags", &Verification::flags));
  }
};

struct Specs {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> approval;
  bool online = false;
  std::optional<std::string> compute_class;
  Hardware hardware;
  Verification verification;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Specs", r::required("id", &Specs::id), r::optional("name", &Specs::name),
                    r::optional("approval", &Specs::approval),
                    r::defaulted("online", &Specs::online),
                    r::optional("compute_class", &Specs::compute_class),
                    r::defaulted("hardware", &Specs::hardware),
                    r::defaulted("verification", &Specs::verification))
        .optional_tail();
  }
};

// GET /fleet
struct FleetReply {
  std::vector<Specs> devices;

  static constexpr auto fields() {
    return record::table("Reply", record::required("devices", &FleetReply::devices));
  }
};

// The retest reply's device.
struct Device {
  std::optional<std::string> approval;

  static constexpr auto fields() {
    return record::table("Device", record::optional("approval", &Device::approval));
  }
};

struct RetestReply {
  Device device;

  static constexpr auto fields() {
    return record::table("Reply", record::required("device", &RetestReply::device));
  }
};

// The entry whose id is `device_id`, byte for byte; the first of several.
std::expected<std::optional<Specs>, api::Failure> fleet_read(const base::Context& ctx,
                                                             const api::Service& service,
                                                             std::string_view token,
                                                             std::string_view device_id);
base::Result<Device> retest_reply_decode(std::string_view body);

// Compact JSON: the record, or null.
std::string specs_view_write(const std::optional<Specs>& specs);

api::CommandResult specs(const base::Context& ctx, const session::Session& session,
                         const agent::Agent& agent);
api::CommandResult retest(const base::Context& ctx, const session::Session& session,
                          const agent::Agent& agent);

// What the benchmark printed as its result, or its message.
using BenchOutcome = std::variant<nlohmann::json, std::string>;
// Runs "bench" until it ends, reading both of its outputs at once; `ctx`
// ending stops it (the application quitting), which is no outcome.
std::optional<BenchOutcome> agent_bench_run(const base::Context& ctx, const agent::Agent& agent);
// The agent's message from its standard error (the last non-blank line).
std::string bench_message(std::string_view err);
// {"result", "why", "detail"}.
api::Json test_result(const BenchOutcome& outcome);

api::CommandResult test_computer(const base::Context& ctx, const agent::Agent& agent);

}  // namespace tarnwick::desktop::specs
