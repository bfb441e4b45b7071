// The test hooks under "/standin/", which the real service does not have:
//   POST   /standin/enrollment_codes -> {"code"}
//   GET    /standin/devices          -> [{"id", "name", "platform", "hardware_id", "connected"}]
//   GET    /standin/requests         -> [{"method", "path", "body"}]
//   POST   /standin/script           {"method", "path", "status" (200), "body" (text as
//                                     is, other JSON as JSON; ""),
//                                     "delay_ms", "drop", "cut_after", "times"} (as Scripted)
//   DELETE /standin/script
// and those of the device WebSocket listed in standin.hpp. The error-report
// area serves its own hook, GET /standin/reports.
#pragma once

namespace tarnwick::testing::standin {

class Channels;
class Router;
class Server;
class State;

// All three must outlive the router; `server` is used only once requests come.
void add_hook_routes(Router& router, State& state, Channels& channels, Server& server);

}  // namespace tarnwick::testing::standin
