// Standard base64 (with padding) and its URL-safe form, through libsodium.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

std::string base64(std::string_view bytes);
// URL-safe base64 ('-' and '_'), without padding.
std::string base64url(std::string_view bytes);
// Nothing unless `text` is exactly standard padded base64. The characters in
// `skip` are passed over wherever they stand (for text broken into lines).
std::optional<std::string> unbase64(std::string_view text, const char* skip = nullptr);

}  // namespace tarnwick::base
