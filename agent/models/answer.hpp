// What a chat call gives back, from the model server through the relay to the
// link's Inference port: one answer type and one callback for its pieces.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace tarnwick::models {

// The answer to one chat call: an HTTP-style status and a raw JSON body
// (the link writes an empty body as null).
struct Answer {
  int status = 0;
  std::string body{};
};

// Passes one event's raw JSON object of a streamed answer on; fails once it
// cannot be sent on (the call's context has ended). Safe from any thread, and
// never waits: what a call may stream is bounded by its relay.
using Emit = std::function<base::Status(const std::string& chunk)>;

}  // namespace tarnwick::models
