// Which service the application talks to: TARNWICK_SERVER when it is an
// acceptable address, else the built-in one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::desktop::lib {

inline constexpr std::string_view kBuiltInServer = "https://tarnwick.net";

// The server address for a value of TARNWICK_SERVER (none when unset):
// https, or http for localhost, 127.0.0.1 and [::1] only; no user name or
// password; white space trimmed; the value as given, not re-written. Anything
// else gives the built-in address, silently.
std::string choose_server_address(std::optional<std::string_view> value);

// The address without its trailing "/" characters, followed by "/api/v1".
std::string service_base(std::string_view address);

}  // namespace tarnwick::desktop::lib
