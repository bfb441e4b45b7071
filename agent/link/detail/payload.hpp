// The payloads of the device channel: reading the service's events and
// replies the way the service's own (Go) encoder and decoder expect, and
// writing the agent's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/link/link.hpp"
#include "base/rawjson.hpp"

namespace tarnwick::link::payload {

// An event's payload is read as any object whose bytes pass on: Go's way.
using base::rawjson::Field;
using base::rawjson::Read;

// A task the service names (in an event or a reply).
struct Task {
  std::string ID;
  std::string Workload;
  std::string Input;  // raw
};

// The payload of a "phx_reply". Read leniently: what cannot be read stays empty.
struct Reply {
  std::string Status;
  std::int64_t HeartbeatSec = 0;
  std::string Approval;
  std::vector<Task> Tasks;
  bool Reconcile = false;
  std::vector<std::string> Drop;
  std::string Job;  // raw
  std::string ManifestKey;
  std::string Reason;
  std::int64_t RetryMs = 0;
};
Reply ReadReply(std::string_view payload);

// The readings message's payload (keys in alphabetical order).
std::string WriteReadings(const link::Readings& r, const std::vector<std::string>& workloads,
                          bool can_run_jobs);

// {"reason": reason, "task_id": id}
std::string TaskReject(std::string_view id, std::string_view reason);
// {"result": result, "task_id": id}
std::string TaskResult(std::string_view id, const nlohmann::json& result);
// {"tasks": [ids]}
std::string Reconcile(const std::vector<std::string>& ids);
// {"error": error (when failed), "id": id, "ok": ok}
std::string ModelResult(std::string_view id, const std::optional<std::string>& error);
// {"id": id, "data": [chunk]}; nullopt when the chunk is no JSON value.
std::optional<std::string> InferChunk(std::string_view id, std::string_view chunk);
// {"id": id, "status": status, "body": body}; nullopt when the body is no JSON value.
std::optional<std::string> InferResult(std::string_view id, int status, std::string_view body);
// Any JSON value as text; invalid UTF-8 in texts is written as U+FFFD.
std::string Dump(const nlohmann::json& value);

// The agent's answer body for calls it cannot take.
std::string ChatError(std::string_view message);

}  // namespace tarnwick::link::payload
