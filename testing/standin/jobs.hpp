// The device API of customer jobs and its test hooks. A device calls with its
// bearer token (401 without one the stand-in issued):
//   GET  /api/v1/device/jobs/JOB/files/NAME -> the code file's bytes
//   GET  /api/v1/device/jobs/JOB/data?path=P -> {"url": a storage link}
//   POST /api/v1/device/jobs/JOB/result      (application/json) the job's report
//   POST /api/v1/device/jobs/JOB/checkpoints {"name", "sha256", "size", "content"}:
//        {"kept": true} inline; without content {"kept": false, "upload": a link}
//   POST /api/v1/device/jobs/JOB/checkpoints/NAME/stored {}
//   POST /api/v1/device/volumes/VOLUME/deleted {"existed"}: 404 unless expected
// Hooks:
//   POST /standin/jobs/JOB {"files": {NAME: base64}, "data": {PATH: base64},
//        "result_statuses": [STATUS, ...], "endless_replies": BOOL} sets a job's code
//        files, its data files (put into storage) and the statuses of its next
//        hand-ins (then 200); with endless_replies a taken hand-in's 200 carries
//        a body that never ends
//   GET  /standin/jobs/JOB -> {"fetches": [{"name", "authorized"}],
//        "results": [{"body", "content_type", "authorized", "status"}],
//        "links": [{"path", "authorized"}], "stored": [{"name", "authorized"}],
//        "checkpoints": [{"name", "sha256", "size", "inline", "matches",
//                         "authorized", "content_type"}]}
//   POST /standin/volumes/VOLUME [{"endless_replies": BOOL}]  expects the volume's
//        deletion; with endless_replies a confirmation's 200 never ends its body
//   GET  /standin/volumes/VOLUME -> {"confirmations": [{"body", "authorized", "status"}]}
//   POST /standin/sign {"payload": TEXT} -> the envelope {"payload", "sig", "key_id"}
//        signed with the key devices pinned at enrolment
#pragma once

#include "testing/standin/router.hpp"
#include "testing/standin/state.hpp"

namespace tarnwick::testing::standin {

class Storage;

void add_job_routes(Router& router, const State& state, Storage& storage);

}  // namespace tarnwick::testing::standin
