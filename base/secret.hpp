// Random tokens and comparisons of secrets, both through libsodium, so that no
// program grows its own generator or a compare loop that leaks through timing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::base {

// `bytes` random bytes as lower-case hex (twice as many characters).
std::string random_hex(std::size_t bytes);

// `bytes` random bytes as unpadded URL-safe base64.
std::string random_base64url(std::size_t bytes);

// Whether two secrets are equal, in time that depends only on their length.
// The length is no secret: callers compare tokens of one fixed size.
bool same_secret(std::string_view a, std::string_view b);

// `text` with every occurrence of `secret` as "[token]", found from left to
// right (what is put in is not searched again); as it is when `secret` is
// empty.
std::string redact(std::string_view text, std::string_view secret);
// `err` as a new plain error with its text redacted, its cause not carried
// inside it; `err` itself when `secret` is empty.
Error redact(const Error& err, std::string_view secret);

}  // namespace tarnwick::base
