// SipHash-1-3: one compression round per 8-byte block, three finalisation
// rounds, a 64-bit digest. Keyed hashing for event ids, not a MAC.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnwick::desktop::report {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash13(const SipKey& key, std::string_view data);

}  // namespace tarnwick::desktop::report
