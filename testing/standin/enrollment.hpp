// Enrolment: POST /api/v1/enrollment_codes/redeem spends a one-time code on a
// new device and answers with its id, its token "twd_..." and the service's
// manifest key. Five wrong codes from one address within a minute make that
// address wait (429 with "retry_ms").
#pragma once

namespace tarnwick::testing::standin {

class Router;
class State;

// `state` must outlive the router.
void add_enrollment_routes(Router& router, State& state);

}  // namespace tarnwick::testing::standin
