// Random tokens and comparisons of secrets, both through libsodium, so that no
// program grows its own generator or a compare loop that leaks through timing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::base {

// `bytes` random bytes as lower-case hex (twice as many characters).
std::string random_hex(std::size_t bytes);

// `bytes` random bytes as unpadded URL-safe base64.
std::string random_base64url(std::size_t bytes);

// Whether two secrets are equal, in time that depends only on their length.
// The length is no secret: callers compare tokens of one fixed size.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tarnwick::base
