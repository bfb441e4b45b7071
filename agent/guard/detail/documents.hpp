// What the documents' files (envelopes, manifests) share.
#pragma once

#include <cstdint>

#include "agent/guard/guard.hpp"

namespace tarnwick::guard::detail {

// Whole Unix seconds, rounded down.
std::int64_t UnixSeconds(Clock::time_point t);

}  // namespace tarnwick::guard::detail
