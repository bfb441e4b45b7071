// The stand-in's error-report endpoint: an error-tracking service speaking the
// Sentry envelope protocol. POST /api/PROJECT/envelope/ takes one envelope and
// answers {"id": event id}, or 400 when the envelope does not read; every
// envelope that came in is listed, oldest first, by GET /standin/reports as
// {"project", "auth", "content_type", "body", "valid"}.
#pragma once

#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

void add_report_routes(Router& router);

}  // namespace tarnwick::testing::standin
