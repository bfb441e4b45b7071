// The process's one client TLS context for WebSockets to the service: the
// device session's and the sessions' relays alike.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.hpp"

namespace tarnwick::link {

base::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTLS();

}  // namespace tarnwick::link
