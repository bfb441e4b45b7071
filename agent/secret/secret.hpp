// Sealing of the device token. On Linux the token is sealed with a random key
// per device that lives in the user's Secret Service, so agent.json copied to
// another account or machine holds nothing usable.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarnwick::secret {

// The sealing kind written to agent.json.
inline constexpr const char* KindSecretService = "secret-service";

struct Kept {
  std::string kind;    // empty: the token stays in plain
  std::string sealed;  // standard base64
};

// Seals `token` for `device_id`; an empty kind means the owner asked for a
// plain token (TARNWICK_IDENTITY_PLAIN=1).
base::Result<Kept> Keep(const std::string& device_id, const std::string& token);

// Gives back the token sealed by Keep.
base::Result<std::string> Fetch(const std::string& kind, const std::string& device_id,
                                const std::string& sealed);

// Drops what Keep stored for the device (its key).
base::Status Forget(const std::string& kind, const std::string& device_id);

// Checks that sealing works here at all, without keeping anything: run before
// a one-time code is spent, so a machine that cannot seal never burns one.
base::Status Probe();

}  // namespace tarnwick::secret
