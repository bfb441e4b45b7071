// The device WebSocket's address and the hiding of the token in errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::link {

// The WebSocket address for `server` ("http(s)://HOST...") and the device token:
// ws(s), the same host, port and user information, "/device/websocket",
// "?token=TOKEN&vsn=2.0.0".
base::Result<std::string> SocketURL(std::string_view server, std::string_view token);

// `err` with every occurrence of the query-escaped token, then of the token,
// replaced by "[token]", as a new plain error; unchanged when the token is empty.
base::Error Redact(const base::Error& err, std::string_view token);

}  // namespace tarnwick::link
