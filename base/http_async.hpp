// The HTTP client's requests driven by the I/O threads' reactor instead of a
// waiting thread: many transfers at once cost no thread, and each piece of a
// streamed body reaches its handler as soon as it arrives.
#pragma once

#include "base/async_fwd.hpp"
#include "base/http.hpp"

namespace tarnwick::base::http {

// Sends `request` as Client::send does, on `client`'s kept connections, and
// resumes the caller on its own executor. The request's callbacks run on a
// strand of the I/O threads (one at a time, never blocking them); on_tick is
// not called. The client must outlive the call.
async::Task<Result<Response>> SendAsync(const Client& client, Context ctx, Request request);

}  // namespace tarnwick::base::http
