#include "desktop/src/agent/control.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "desktop/src/agent/agent.hpp"

namespace tarnwick::desktop::agent {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1:";

}  // namespace

std::optional<unsigned> control_port(std::string_view address) {
  if (!address.starts_with(kLoopback)) return std::nullopt;
  const std::string_view digits = address.substr(kLoopback.size());
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<Status> agent_control_request(const Agent& agent, std::string_view method,
                                            std::string_view path, const base::Context& ctx) {
  if (!agent.control) return std::nullopt;
  auto bytes = base::read_file(base::join_path(agent.folder, "control.json"));
  if (!bytes) return std::nullopt;
  auto file = record::read<ControlFile>(*bytes);
  if (!file) return std::nullopt;
  // Only the loopback endpoint ever gets the token: the host is ours, the
  // file gives no more than a port.
  const auto port = control_port(file->address);
  if (!port) return std::nullopt;
  // A token that would break the header line is no token of the agent's.
  for (const char c : file->token) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  }
  base::http::Request request;
  request.method = std::string(method);
  request.url = fmt::format("http://127.0.0.1:{}{}", *port, path);
  request.headers = {{"Host", file->address}, {"Authorization", "Bearer " + file->token}};
  auto response = agent.control->send(ctx, request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto status = record::read<Status>(response->body);
  if (!status) return std::nullopt;
  return std::move(*status);
}

std::optional<std::string> agent_device_id(const Agent& agent, const base::Context& ctx) {
  auto status = agent_control_request(agent, "GET", "/v1/status", ctx);
  if (!status) return std::nullopt;
  return std::move(status->device_id);
}

std::optional<std::string> agent_status_query(const Agent& agent) {
  if (!agent_is_enrolled(agent.folder)) return std::nullopt;
  return agent_device_id(agent);
}

std::optional<std::string> agent_identity_device(const Agent& agent) {
  if (auto running = agent_status_query(agent)) return running;
  auto bytes = base::read_file(base::join_path(agent.folder, "agent.json"));
  if (!bytes) return std::nullopt;
  auto file = record::read<IdentityFile>(*bytes);
  if (!file || file->device_id.empty()) return std::nullopt;
  return std::move(file->device_id);
}

}  // namespace tarnwick::desktop::agent
