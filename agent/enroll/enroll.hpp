// Enrolment with a one-time code and the identity file "agent.json".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/secret/secret.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"

namespace tarnwick::enroll {

struct Identity {
  std::string Server;
  std::string DeviceID;
  std::string Token;
  std::string Name;
  std::string ManifestKey;
};

// The prefix the service puts in front of every device token.
inline constexpr std::string_view TokenPrefix = "twd_";

const base::Error& ErrCodeRejected();

// The three sealing operations, replaceable for tests and other platforms.
struct Sealing {
  std::function<base::Result<secret::Kept>(const std::string& device_id, const std::string& token)> seal;
  std::function<base::Result<std::string>(const std::string& kind, const std::string& device_id,
                                          const std::string& sealed)>
      unseal;
  std::function<base::Status(const std::string& kind, const std::string& device_id)> forget;
};
Sealing& Sealer();

base::Result<Identity> Redeem(const base::Context& ctx, const base::http::Client& client,
                              const std::string& server, const std::string& code,
                              const std::string& name, const std::optional<std::string>& hardware_id);

base::Result<std::string> DefaultPath();
base::Status Save(const std::string& path, const Identity& identity);
base::Result<Identity> Load(const std::string& path);
base::Status Remove(const std::string& path);

// The JSON of agent.json for `identity` with the token kept as `kept` says.
std::string Encode(const Identity& identity, const secret::Kept& kept);

}  // namespace tarnwick::enroll
