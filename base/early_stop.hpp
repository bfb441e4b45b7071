// An interrupt or a termination request that comes before a program's own
// handlers are in place (its runtime's, its toolkit's): remembered, so that
// the program ends as soon as it can take it, rather than killed midway.
#pragma once

namespace tarnwick::base {

// From now on SIGINT and SIGTERM only set the flag below, until the program
// puts its own handlers in place.
void catch_stop_early();
// Whether such a request came.
bool stop_was_asked();

}  // namespace tarnwick::base
