#include "agent/link/detail/payload.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/rawjson.hpp"

namespace tarnwick::link::payload {

namespace rawjson = base::rawjson;

namespace {

using rawjson::Kind;
using rawjson::KindOf;

// A number as the service's encoder writes it: plain decimals from 1e-6 up
// to 1e21, exponents outside, with no padded exponent digits. Values that are
// no number at all are written as null.
void append_number(std::string& out, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(*v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, *v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

std::string text_of(std::string_view value) {
  return KindOf(value) == Kind::String ? rawjson::DecodeString(value) : std::string();
}

void read_task(std::string_view value, Task& t) {
  const auto members = rawjson::ObjectMembers(value);
  if (!members) return;
  for (const auto& [key, v] : *members) {
    if (key == "id" && KindOf(v) == Kind::String) t.ID = rawjson::DecodeString(v);
    if (key == "workload" && KindOf(v) == Kind::String) t.Workload = rawjson::DecodeString(v);
    if (key == "input") t.Input.assign(v);
  }
}

void read_response(std::string_view value, Reply& r) {
  const auto members = rawjson::ObjectMembers(value);
  if (!members) return;
  for (const auto& [key, v] : *members) {
    const Kind k = KindOf(v);
    if (key == "heartbeat_sec" && k == Kind::Number) {
      if (auto n = rawjson::WholeNumber(v)) r.HeartbeatSec = *n;
    } else if (key == "approval" && k == Kind::String) {
      r.Approval = rawjson::DecodeString(v);
    } else if (key == "tasks" && (k == Kind::Array || k == Kind::Null)) {
      r.Tasks.clear();
      if (k == Kind::Null) continue;
      const auto elements = rawjson::ArrayElements(v);
      for (const auto element : *elements) read_task(element, r.Tasks.emplace_back());
    } else if (key == "reconcile" && k == Kind::Bool) {
      r.Reconcile = v == "true";
    } else if (key == "drop" && (k == Kind::Array || k == Kind::Null)) {
      r.Drop.clear();
      if (k == Kind::Null) continue;
      const auto elements = rawjson::ArrayElements(v);
      for (const auto element : *elements) r.Drop.push_back(text_of(element));
    } else if (key == "job") {
      r.Job.assign(v);
    } else if (key == "manifest_key" && k == Kind::String) {
      r.ManifestKey = rawjson::DecodeString(v);
    } else if (key == "reason" && k == Kind::String) {
      r.Reason = rawjson::DecodeString(v);
    } else if (key == "retry_ms" && k == Kind::Number) {
      if (auto n = rawjson::WholeNumber(v)) r.RetryMs = *n;
    }
  }
}

std::string object_text(const nlohmann::json& value) { return Dump(value); }

}  // namespace

Reply ReadReply(std::string_view payload) {
  Reply r;
  const auto members = rawjson::ObjectMembers(payload);
  if (!members) return r;
  for (const auto& [key, value] : *members) {
    if (key == "status" && KindOf(value) == Kind::String) r.Status = rawjson::DecodeString(value);
    if (key == "response") read_response(value, r);
  }
  return r;
}

std::string WriteReadings(const link::Readings& r, const std::vector<std::string>& workloads,
                          bool can_run_jobs) {
  std::string out = "{\"can_run_jobs\":";
  out += can_run_jobs ? "true" : "false";
  if (r.GPUs) {
    out += ",\"gpus\":[";
    bool first = true;
    for (const auto& g : *r.GPUs) {
      if (!first) out += ',';
      first = false;
      out += "{\"util_pct\":";
      append_number(out, g.UtilPct);
      out += ",\"memory_used_mb\":";
      append_number(out, g.MemoryUsedMB);
      out += ",\"memory_total_mb\":";
      append_number(out, g.MemoryTotalMB);
      out += ",\"temperature_c\":";
      append_number(out, g.TemperatureC);
      out += ",\"power_w\":";
      append_number(out, g.PowerW);
      out += '}';
    }
    out += ']';
  }
  if (r.NetRxKbps && r.NetTxKbps) {
    out += ",\"net_rx_kbps\":";
    append_number(out, r.NetRxKbps);
    out += ",\"net_tx_kbps\":";
    append_number(out, r.NetTxKbps);
  }
  if (r.GPUs) {
    out += ",\"power_w\":";
    append_number(out, r.PowerW);
  }
  if (r.SharePct) out += ",\"share_pct\":" + std::to_string(*r.SharePct);
  out += ",\"state\":";
  rawjson::AppendString(out, r.State);
  out += ",\"workloads\":[";
  for (std::size_t i = 0; i < workloads.size(); ++i) {
    if (i > 0) out += ',';
    rawjson::AppendString(out, workloads[i]);
  }
  out += "]}";
  return out;
}

std::string TaskReject(std::string_view id, std::string_view reason) {
  return object_text({{"reason", reason}, {"task_id", id}});
}

std::string TaskResult(std::string_view id, const nlohmann::json& result) {
  return object_text({{"result", result}, {"task_id", id}});
}

std::string Reconcile(const std::vector<std::string>& ids) { return object_text({{"tasks", ids}}); }

std::string ModelResult(std::string_view id, const std::optional<std::string>& error) {
  nlohmann::json answer = {{"id", id}, {"ok", !error}};
  if (error) answer["error"] = *error;
  return object_text(answer);
}

std::optional<std::string> InferChunk(std::string_view id, std::string_view chunk) {
  if (!rawjson::Valid(chunk)) return std::nullopt;
  std::string out = "{\"id\":";
  rawjson::AppendString(out, id);
  out += ",\"data\":[";
  out += chunk;
  out += "]}";
  return out;
}

std::optional<std::string> InferResult(std::string_view id, int status, std::string_view body) {
  if (body.empty()) body = "null";
  if (!rawjson::Valid(body)) return std::nullopt;
  std::string out = "{\"id\":";
  rawjson::AppendString(out, id);
  out += ",\"status\":" + std::to_string(status) + ",\"body\":";
  out += body;
  out += '}';
  return out;
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ChatError(std::string_view message) {
  // The relay's error body: "type" before "message", as every other one.
  return nlohmann::ordered_json{{"error", {{"type", "tarnwick_agent"}, {"message", message}}}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnwick::link::payload
