// The session's work: the service's tasks (built-in workloads), signed jobs,
// their outcomes, and the orders to stop and the hardware review's verdicts.
#include <fmt/format.h>

#include <algorithm>

#include "agent/link/detail/session.hpp"

namespace tarnwick::link {

using base::Context;
using base::async::Task;

Task<Session::End> Session::on_task(const std::string& raw) {
  payload::Task t;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"id", K::Text, &t.ID},
                           {"workload", K::Text, &t.Workload},
                           {"input", K::Raw, &t.Input}}) ||
      t.ID.empty()) {
    co_return std::nullopt;
  }
  // Whatever it gave, the service would never hear of it.
  if (!answerable(t.ID)) {
    log(fmt::format("a task arrived whose id of {} bytes is too long to answer: it was not run",
                    t.ID.size()));
    co_return std::nullopt;
  }
  const bool known = std::find(workload_names_.begin(), workload_names_.end(), t.Workload) !=
                     workload_names_.end();
  if (!known || work_.running) {
    const bool idle = !work_.running;
    if (auto end = co_await reject(t.ID, "this agent cannot run it now")) co_return end;
    if (idle) readings_now();
    co_return std::nullopt;
  }
  work_ = Work{true, t.ID, false, ctx_.with_cancel()};
  log("running task " + t.ID + " (" + t.Workload + ")");
  const bool started =
      client_.start("workload " + t.Workload,
                    [hub = hub_, jobs = ports_.Jobs, ctx = work_.ctx, id = t.ID,
                     workload = t.Workload, input = std::move(t.Input)](const Context&) {
                      auto result = jobs->RunWorkload(ctx, workload, input);
                      ctx.cancel();
                      hub->put_outcome(Outcome{id, false, std::move(result)});
                    });
  if (!started) {
    work_.running = false;
    if (auto end = co_await reject(t.ID, "this agent cannot run it now")) co_return end;
  }
  readings_now();
  co_return std::nullopt;
}

Task<Session::End> Session::on_job(const std::string& raw) {
  std::string id, envelope;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"job_id", K::Text, &id}, {"envelope", K::Raw, &envelope}}) ||
      id.empty()) {
    co_return std::nullopt;
  }
  if (!takes_jobs_ || work_.running) {
    log("a job arrived that this agent cannot take now: " + id);
    co_return std::nullopt;
  }
  work_ = Work{true, id, true, ctx_.with_cancel()};
  log("running job " + id);
  const bool started = client_.start("job", [hub = hub_, jobs = ports_.Jobs, ctx = work_.ctx, id,
                                             envelope = std::move(envelope)](const Context&) {
    jobs->RunJob(ctx, id, envelope);
    ctx.cancel();
    hub->put_outcome(Outcome{id, true, nlohmann::json()});
  });
  if (!started) {
    work_.running = false;
    log("a job arrived that this agent cannot take now: " + id);
  }
  readings_now();
  co_return std::nullopt;
}

Task<Session::End> Session::on_outcome(Outcome o) {
  work_.running = false;
  if (!o.job) {
    if (!dropped_.empty() && o.id == dropped_) {
      dropped_.clear();
    } else if (!o.result) {
      log(fmt::format("task {} could not be run: {}", o.id, o.result.error().message()));
      if (auto end = co_await reject(o.id, o.result.error().message())) co_return end;
    } else {
      log("task " + o.id + " finished");
      std::string text = payload::TaskResult(o.id, *o.result);
      if (fits("task_result", text)) {
        if (auto end = co_await push("task_result", std::move(text))) co_return end;
      } else {
        log(fmt::format("task {}: its result of {} bytes is more than the server takes", o.id,
                        text.size()));
        if (auto end = co_await reject(o.id, "the task's result is larger than 1 MB"))
          co_return end;
      }
    }
  }
  readings_now();
  co_return std::nullopt;
}

Task<Session::End> Session::on_stop(const std::string& raw) {
  std::string reason;
  if (!payload::Read(raw, {{"reason", payload::Field::Kind::Text, &reason}})) reason.clear();
  if (work_.running) {
    log("told to stop (" + reason + "): ending the running task");
    work_.ctx.cancel();
  } else {
    log("told to stop (" + reason + "): nothing is running");
  }
  co_return std::nullopt;
}

Task<Session::End> Session::on_approval(const std::string& raw) {
  std::string verdict;
  if (!payload::Read(raw, {{"approval", payload::Field::Kind::Text, &verdict}})) verdict.clear();
  if (verdict.empty()) co_return std::nullopt;
  if (verdict == "quarantined") {
    log("hardware review: " + verdict +
        ": the hardware reported differs from what was approved; this machine stays connected and "
        "gets no work until it is tested again or a reviewer has looked");
  } else {
    log("hardware review: " + verdict);
  }
  co_return std::nullopt;
}

}  // namespace tarnwick::link
