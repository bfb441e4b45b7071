// An interrupt, a termination request or another stop signal that comes
// before a program's own handlers are in place (its runtime's, its
// toolkit's): remembered, so that the program ends as soon as it can take it,
// rather than killed midway.
#pragma once

#include <span>

namespace tarnwick::base {

// From now on SIGINT and SIGTERM (or the signals given) only set the flag
// below, until the program puts its own handlers in place.
void catch_stop_early();
void catch_stop_early(std::span<const int> signals);
// Whether such a request came.
bool stop_was_asked();

}  // namespace tarnwick::base
