// What the documents' files (envelopes, manifests) share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/guard/guard.hpp"

namespace tarnwick::guard::detail {

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// Whole Unix seconds, rounded down.
std::int64_t UnixSeconds(Clock::time_point t);

}  // namespace tarnwick::guard::detail
