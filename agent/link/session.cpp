#include "agent/link/session.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <random>
#include <thread>

#include "agent/link/address.hpp"
#include "agent/link/rawjson.hpp"
#include "base/text.hpp"

namespace tarnwick::link {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::async::Task;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadLimit = 1 << 20;
constexpr const char* kJoinRef = "1";

bool id_ok(const std::string& id) { return !id.empty() && id.size() <= 64; }

// `n` units, saturating rather than overflowing; negative counts as zero.
Clock::duration times(std::int64_t n, Clock::duration unit) {
  if (n <= 0 || unit.count() <= 0) return Clock::duration::zero();
  const auto limit = Clock::duration::max().count() / 4;
  if (n > limit / unit.count()) return Clock::duration(limit);
  return unit * n;
}

// Runs `fn` on a thread of its own, so that work that takes minutes or hours
// holds no pool thread. An exception is a bug: it takes the crash path.
void start_thread(std::string where, std::function<void()> fn) {
  std::thread([where = std::move(where), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      base::async::crash(where, std::current_exception());
    }
  }).detach();
}

}  // namespace

// ---- Hub

void Hub::wake_locked() {
  if (loop_waiting && waker) {
    loop_waiting = false;
    waker();
  }
}

void Hub::wake() {
  std::lock_guard lock(mu);
  wake_locked();
}

void Hub::close() {
  {
    std::lock_guard lock(mu);
    open = false;
    waker = nullptr;
  }
  room.notify_all();
}

bool Hub::put_outcome(Outcome o) {
  std::unique_lock lock(mu);
  room.wait(lock, [&] { return !open || !outcome; });
  if (!open) return false;
  outcome = std::move(o);
  wake_locked();
  return true;
}

bool Hub::put_infer(InferItem item, const Context& until) {
  // Registered before the lock is taken: an ended context calls at once.
  auto reg = until.on_done([this] {
    std::lock_guard lock(mu);
    room.notify_all();
  });
  std::unique_lock lock(mu);
  room.wait(lock, [&] { return !open || until.done() || infer_out.size() < kInferRoom; });
  if (!open || until.done()) return false;
  infer_out.push_back(std::move(item));
  wake_locked();
  lock.unlock();
  return true;
}

void Hub::give_slot() {
  std::lock_guard lock(mu);
  ++slots;
}

// ---- Session

// The strand's timers: the loop's wake-up, the reader's wait for room and its
// end. Only touched on the strand.
struct Session::Timers {
  explicit Timers(base::async::Executor ex) : wake(ex), reader_room(ex), reader_exit(ex) {}
  asio::steady_timer wake;
  asio::steady_timer reader_room;
  asio::steady_timer reader_exit;
  bool reader_waiting = false;
  bool reader_exited = false;
};

namespace {

// Reads messages until the connection fails or the session ends, handing
// frames to the loop; whatever is not a frame is dropped.
Task<void> reader(std::shared_ptr<Hub> hub, std::shared_ptr<Conn> conn,
                  std::shared_ptr<Session::Timers> t);

}  // namespace

Session::Session(Client& client, const Context& parent, base::async::Executor strand)
    : client_(client),
      ctx_(parent.with_cancel()),
      strand_(strand),
      timers_(std::make_shared<Timers>(strand)),
      topic_("device:" + client.DeviceID),
      interval_(client.Time.Readings) {
  const auto second = client.Time.ServerSecond.count() > 0 ? client.Time.ServerSecond.count() : 1;
  nominal_interval_ = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(interval_.count()) * 1e9 / second));
}

Session::~Session() = default;

std::string Session::next_ref() { return std::to_string(++refs_); }

Clock::duration Session::server_seconds(std::int64_t n) const {
  return times(n, client_.Time.ServerSecond);
}

void Session::readings_now() { readings_at_ = Clock::now(); }

// `fn` captures only references and pointers: g++ 12 copies closures with
// owning captures into a coroutine's frame byte by byte.
template <class F>
auto Session::call(F fn) -> Task<std::invoke_result_t<F>> {
  static_assert(std::is_trivially_copyable_v<F>);
  return base::async::blocking(client_.pool(), std::move(fn));
}

Task<base::Status> Session::run() {
  auto url = socketURL(client_.Server, client_.Token);
  if (!url) {
    ctx_.cancel();
    co_return base::fail(url.error());
  }
  // Named rather than temporary: g++ 12 mishandles braced temporaries in co_await.
  const DialOptions options{client_.Time.Dial, kReadLimit};
  auto dialled = co_await Dial(strand_, ctx_, *url, options);
  if (!dialled) {
    ctx_.cancel();
    if (base::is(dialled.error(), ErrRefused())) co_return base::fail(dialled.error());
    const Error hidden = redact(dialled.error(), client_.Token);
    co_return base::fail(Error::wrap("could not connect: " + hidden.message(), hidden));
  }
  conn_ = std::move(*dialled);

  {
    std::lock_guard lock(hub_->mu);
    hub_->waker = [strand = strand_, t = timers_] {
      asio::post(strand, [t] { t->wake.cancel(); });
    };
  }
  stop_reg_ = ctx_.on_done([hub = hub_] { hub->wake(); });
  if (client_.ModelsChanged) client_.ModelsChanged->Listen([hub = hub_] { hub->wake(); });
  base::async::spawn(strand_, reader(hub_, conn_, timers_), "connect");
  reader_started_ = true;

  const Frame join{kJoinRef, next_ref(), topic_, "phx_join", "{}"};
  if (auto end = co_await send(join)) {
    co_return co_await finish(*end);
  }
  join_at_ = Clock::now() + client_.Time.JoinWait;
  for (const auto& [name, fn] : client_.Workloads) workload_names_.push_back(name);
  auto end = co_await loop();
  co_return co_await finish(*end);
}

Task<base::Status> Session::finish(Error why) {
  if (told_connected_ && client_.OnConnected) {
    co_await call([this] { client_.OnConnected(false); });
  }
  if (work_.running) work_.ctx.cancel();
  if (conn_) conn_->drop();
  hub_->close();
  if (client_.ModelsChanged) client_.ModelsChanged->Listen(nullptr);
  ctx_.cancel();
  stop_reg_.reset();
  if (reader_started_) {
    timers_->reader_room.cancel();
    if (!timers_->reader_exited) {
      timers_->reader_exit.expires_at(Clock::time_point::max());
      error_code ec;
      co_await timers_->reader_exit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return base::fail(std::move(why));
}

Task<Session::End> Session::loop() {
  for (;;) {
    const auto now = Clock::now();
    std::array<Source, 9> ready{};
    std::size_t n = 0;
    {
      std::lock_guard lock(hub_->mu);
      if (heartbeat_at_ && now >= *heartbeat_at_) ready[n++] = Source::Heartbeat;
      if (hub_->outcome) ready[n++] = Source::Outcome;
      if (readings_at_ && now >= *readings_at_) ready[n++] = Source::Readings;
      if (!hub_->frames.empty()) ready[n++] = Source::Frame;
      if (join_at_ && now >= *join_at_) ready[n++] = Source::JoinTimer;
      if (hub_->reader_end) ready[n++] = Source::ReaderEnd;
      if (ctx_.done()) ready[n++] = Source::Stop;
      if (client_.ModelsChanged && client_.ModelsChanged->Raised()) ready[n++] = Source::Models;
      if (!hub_->infer_out.empty()) ready[n++] = Source::Infer;
      if (n == 0) hub_->loop_waiting = true;
    }
    if (n == 0) {
      auto until = Clock::time_point::max();
      for (const auto& at : {heartbeat_at_, readings_at_, join_at_}) {
        if (at && *at < until) until = *at;
      }
      timers_->wake.expires_at(until);
      error_code ec;
      co_await timers_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::lock_guard lock(hub_->mu);
      hub_->loop_waiting = false;
      continue;
    }
    // Several ready at once: each is as likely to be taken.
    std::size_t pick = 0;
    if (n > 1) {
      const std::uint64_t r = client_.random();
      pick = static_cast<std::size_t>(r % n);
    }
    if (auto end = co_await handle(ready[pick])) co_return end;
  }
}

Task<Session::End> Session::handle(Source source) {
  switch (source) {
    case Source::Heartbeat: {
      const Frame heartbeat{"", next_ref(), "phoenix", "heartbeat", "{}"};
      auto end = co_await send(heartbeat);
      heartbeat_at_ = Clock::now() + client_.Time.Heartbeat;
      co_return end;
    }
    case Source::Outcome: {
      Outcome o;
      {
        std::lock_guard lock(hub_->mu);
        o = std::move(*hub_->outcome);
        hub_->outcome.reset();
      }
      hub_->room.notify_all();
      co_return co_await on_outcome(std::move(o));
    }
    case Source::Readings: {
      auto end = co_await send_readings();
      readings_at_ = Clock::now() + interval_;
      co_return end;
    }
    case Source::Frame: {
      Frame f;
      {
        std::lock_guard lock(hub_->mu);
        f = std::move(hub_->frames.front());
        hub_->frames.pop_front();
      }
      if (timers_->reader_waiting) {
        timers_->reader_waiting = false;
        timers_->reader_room.cancel();
      }
      co_return co_await dispatch(std::move(f));
    }
    case Source::JoinTimer:
      join_at_.reset();
      if (!joined_) co_return Error("the server did not answer the join");
      co_return std::nullopt;
    case Source::ReaderEnd: {
      std::lock_guard lock(hub_->mu);
      co_return *hub_->reader_end;
    }
    case Source::Stop:
      co_await conn_->close(1000, "agent stopping", client_.Time.Write);
      co_return ctx_.err().value_or(base::ErrCanceled());
    case Source::Models:
      client_.ModelsChanged->Take();
      if (client_.Models) {
        auto models = co_await call([this] { return client_.Models(); });
        co_return co_await push("models", payload::Dump(models));
      }
      co_return std::nullopt;
    case Source::Infer: {
      InferItem item;
      {
        std::lock_guard lock(hub_->mu);
        item = std::move(hub_->infer_out.front());
        hub_->infer_out.pop_front();
      }
      hub_->room.notify_all();
      co_return co_await on_infer_item(std::move(item));
    }
  }
  co_return std::nullopt;
}

Task<Session::End> Session::send(const Frame& frame) {
  std::string text = MarshalJSON(frame);
  auto sent = co_await conn_->write(ctx_, std::move(text), client_.Time.Write);
  if (!sent) co_return sent.error();
  co_return std::nullopt;
}

Task<Session::End> Session::push(std::string event, std::string payload) {
  const Frame frame{kJoinRef, next_ref(), topic_, std::move(event), std::move(payload)};
  co_return co_await send(frame);
}

Task<Session::End> Session::send_readings() {
  link::Readings r;
  if (client_.Readings) {
    r = co_await call([this] { return client_.Readings(); });
  } else {
    r.State = "idle";
  }
  if (work_.running) r.State = "running";
  co_return co_await push(
      "heartbeat",
      payload::WriteReadings(r, workload_names_, client_.CanRunJobs && client_.Job != nullptr));
}

Task<Session::End> Session::dispatch(Frame f) {
  const std::string& e = f.Event;
  if (e == "phx_reply") co_return co_await on_reply(f);
  if (e == "phx_error" || e == "phx_close")
    co_return Error("the server closed the topic (" + e + ")");
  if (f.Topic != topic_) co_return std::nullopt;
  if (e == "task") co_return co_await on_task(f.Payload);
  if (e == "job") co_return co_await on_job(f.Payload);
  if (e == "access") on_access(f.Payload);
  if (e == "access_end") co_await on_access_end(f.Payload);
  if (e == "volume_delete") on_volume_delete(f.Payload);
  if (e == "model_install") co_return co_await on_model_order("install", f.Payload);
  if (e == "model_remove") co_return co_await on_model_order("remove", f.Payload);
  if (e == "infer") co_return co_await on_infer(f.Payload);
  if (e == "infer_cancel") on_infer_cancel(f.Payload);
  if (e == "stop") on_stop(f.Payload);
  if (e == "approval") on_approval(f.Payload);
  co_return std::nullopt;
}

// ---- replies

Task<Session::End> Session::on_reply(const Frame& f) {
  const auto reply = payload::ReadReply(f.Payload);
  if (f.Ref == kJoinRef) co_return co_await on_join_reply(reply);
  if (!pending_reconcile_.empty() && f.Ref == pending_reconcile_) {
    co_return co_await on_reconcile_reply(reply);
  }
  if (reply.Status == "ok" && reply.HeartbeatSec > 0) {
    interval_ = server_seconds(reply.HeartbeatSec);
    nominal_interval_ = times(reply.HeartbeatSec, std::chrono::seconds(1));
    if (reply.Reconcile) co_return co_await reconcile();
    co_return std::nullopt;
  }
  if (reply.Reason == "rate_limited") {
    log("the server asked for fewer reports; waiting " +
        base::format_duration(times(reply.RetryMs, std::chrono::milliseconds(1))));
    readings_at_ = Clock::now() + times(reply.RetryMs, client_.Time.ServerMillisecond);
    co_return std::nullopt;
  }
  if (reply.Status == "error" && !reply.Reason.empty()) {
    log("the server did not accept a report: " + reply.Reason);
  }
  co_return std::nullopt;
}

Task<Session::End> Session::on_join_reply(const payload::Reply& reply) {
  if (reply.Status != "ok") co_return Error("the server refused the join: " + reply.Reason);
  if (client_.OnConnected) {
    co_await call([this] { client_.OnConnected(true); });
    told_connected_ = true;
  }
  if (reply.HeartbeatSec >= 1) {
    interval_ = server_seconds(reply.HeartbeatSec);
    nominal_interval_ = times(reply.HeartbeatSec, std::chrono::seconds(1));
  }
  log("connected; hardware review: " + reply.Approval + "; reporting every " +
      base::format_duration(nominal_interval_));
  if (client_.OnManifestKey && !reply.ManifestKey.empty()) {
    co_await call([this, &reply] { client_.OnManifestKey(reply.ManifestKey); });
  }
  if (reply.Reconcile) {
    if (auto end = co_await reconcile()) co_return end;
  } else {
    for (const auto& t : reply.Tasks) {
      if (auto end =
              co_await push("task_reject", payload::TaskReject(t.ID, "the agent restarted"))) {
        co_return end;
      }
    }
  }
  if (client_.Inspect) {
    auto report = co_await call([this] { return client_.Inspect(ctx_); });
    if (auto end = co_await push("inspect", payload::Dump(report))) co_return end;
  }
  if (client_.Models) {
    auto models = co_await call([this] { return client_.Models(); });
    if (auto end = co_await push("models", payload::Dump(models))) co_return end;
  }
  readings_now();
  heartbeat_at_ = Clock::now() + client_.Time.Heartbeat;
  joined_ = true;
  co_return std::nullopt;
}

Task<Session::End> Session::reconcile() {
  if (!pending_reconcile_.empty()) co_return std::nullopt;
  log("the server lost sight of this machine for a while; telling it what is held here");
  std::vector<std::string> held;
  if (work_.running && !work_.job) held.push_back(work_.id);
  const std::string ref = next_ref();
  pending_reconcile_ = ref;
  const Frame frame{kJoinRef, ref, topic_, "reconcile", payload::Reconcile(held)};
  co_return co_await send(frame);
}

Task<Session::End> Session::on_reconcile_reply(const payload::Reply& reply) {
  pending_reconcile_.clear();
  if (reply.Status != "ok") {
    log("the server did not accept the reconcile: " + reply.Reason);
    co_return std::nullopt;
  }
  const bool task_runs = work_.running && !work_.job;
  for (const auto& id : reply.Drop) {
    if (task_runs && id == work_.id && dropped_ != id) {
      log("task " + id + " was given to another device during the silence: dropping it");
      work_.ctx.cancel();
      dropped_ = id;
    }
  }
  if (work_.running && work_.job) {
    const auto job = base::trim_space(reply.Job);
    if (job.empty() || job == "null") {
      log("job " + work_.id + " ended with its rental during the silence: stopping it");
      work_.ctx.cancel();
    }
  }
  for (const auto& t : reply.Tasks) {
    if (task_runs && t.ID == work_.id) continue;
    if (auto end =
            co_await push("task_reject", payload::TaskReject(t.ID, "the agent does not hold it"))) {
      co_return end;
    }
  }
  readings_now();
  co_return std::nullopt;
}

// ---- events

Task<Session::End> Session::on_task(const std::string& raw) {
  payload::Task t;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"id", K::Text, &t.ID},
                           {"workload", K::Text, &t.Workload},
                           {"input", K::Raw, &t.Input}}) ||
      t.ID.empty()) {
    co_return std::nullopt;
  }
  const auto found = client_.Workloads.find(t.Workload);
  if (found == client_.Workloads.end() || !found->second || work_.running) {
    const bool idle = !work_.running;
    if (auto end = co_await push("task_reject",
                                 payload::TaskReject(t.ID, "this agent cannot run it now"))) {
      co_return end;
    }
    if (idle) readings_now();
    co_return std::nullopt;
  }
  work_ = Work{true, t.ID, false, ctx_.with_cancel()};
  log("running task " + t.ID + " (" + t.Workload + ")");
  start_thread("workload " + t.Workload, [hub = hub_, fn = found->second, ctx = work_.ctx,
                                          id = t.ID, input = std::move(t.Input)] {
    auto result = fn(ctx, input);
    ctx.cancel();
    hub->put_outcome(Outcome{id, false, std::move(result)});
  });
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
  if (!client_.Job || work_.running) {
    log("a job arrived that this agent cannot take now: " + id);
    co_return std::nullopt;
  }
  work_ = Work{true, id, true, ctx_.with_cancel()};
  log("running job " + id);
  start_thread("job",
               [hub = hub_, fn = client_.Job, ctx = work_.ctx, id, envelope = std::move(envelope)] {
                 fn(ctx, id, envelope);
                 ctx.cancel();
                 hub->put_outcome(Outcome{id, true, nlohmann::json()});
               });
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
      if (auto end =
              co_await push("task_reject", payload::TaskReject(o.id, o.result.error().message()))) {
        co_return end;
      }
    } else {
      log("task " + o.id + " finished");
      if (auto end = co_await push("task_result", payload::TaskResult(o.id, *o.result)))
        co_return end;
    }
  }
  readings_now();
  co_return std::nullopt;
}

void Session::on_access(const std::string& raw) {
  std::string id, envelope;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"session_id", K::Text, &id}, {"envelope", K::Raw, &envelope}}) ||
      !id_ok(id)) {
    return;
  }
  if (!client_.Access) {
    log("a session was ordered, but this agent gives none");
    return;
  }
  constexpr int kLimit = 8;
  const bool started = client_.side(
      Client::Side::Sessions, kLimit,
      [fn = client_.Access, id, envelope](const Context& life) { fn(life, id, envelope); });
  if (!started)
    log(fmt::format("a session was ordered while {} are open: it was not started", kLimit));
}

Task<void> Session::on_access_end(const std::string& raw) {
  std::string id;
  if (!payload::Read(raw, {{"session_id", payload::Field::Kind::Text, &id}}) || id.empty())
    co_return;
  if (client_.AccessEnd) co_await call([this, &id] { client_.AccessEnd(id); });
}

void Session::on_volume_delete(const std::string& raw) {
  std::string id, envelope;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"volume_id", K::Text, &id}, {"envelope", K::Raw, &envelope}}) ||
      !id_ok(id) || !client_.VolumeDelete) {
    return;
  }
  client_.side(
      Client::Side::Deleting, 4,
      [fn = client_.VolumeDelete, id, envelope](const Context& life) { fn(life, id, envelope); });
}

Task<Session::End> Session::on_model_order(const std::string& kind, const std::string& raw) {
  std::string id, order;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"id", K::Text, &id}, {"order", K::Raw, &order}}) || !id_ok(id)) {
    co_return std::nullopt;
  }
  std::optional<std::string> error;
  if (!client_.ModelOrder) {
    error = "no_runtime";
  } else {
    auto done = co_await call([this, &kind, &order] { return client_.ModelOrder(kind, order); });
    if (!done) error = done.error().message();
  }
  co_return co_await push("model_result", payload::ModelResult(id, error));
}

Task<Session::End> Session::on_infer(const std::string& raw) {
  std::string id, model, body;
  bool stream = false;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"id", K::Text, &id},
                           {"model", K::Text, &model},
                           {"body", K::Raw, &body},
                           {"stream", K::Flag, nullptr, &stream}}) ||
      !id_ok(id)) {
    co_return std::nullopt;
  }
  if (!client_.Infer) {
    co_return co_await push(
        "infer_result", *payload::InferResult(
                            id, 404, payload::ChatError("this machine does not serve that model")));
  }
  {
    std::unique_lock lock(hub_->mu);
    if (hub_->slots == 0) {
      lock.unlock();
      co_return co_await push(
          "infer_result",
          *payload::InferResult(
              id, 429,
              payload::ChatError("this machine is answering as many calls as it takes at once")));
    }
    --hub_->slots;
  }
  const std::uint64_t serial = ++calls_made_;
  const Context call_ctx = ctx_.with_cancel();
  // A later call with the same id takes over the entry (infer_cancel reaches
  // the newest); the first call's answer then leaves it alone.
  calls_.insert_or_assign(id, Call{serial, call_ctx});
  const bool streamed = stream && client_.InferStream;
  start_thread("model call", [hub = hub_, session = ctx_, ctx = call_ctx, serial, id, model,
                              body = std::move(body), streamed, infer = client_.Infer,
                              infer_stream = client_.InferStream] {
    InferAnswer answer;
    if (streamed) {
      const Forward forward = [&](const std::string& chunk) -> base::Status {
        if (ctx.done()) return base::fail(*ctx.err());
        if (!hub->put_infer(InferItem{id, serial, false, chunk, {}}, ctx)) {
          return base::fail(ctx.err().value_or(base::ErrCanceled()));
        }
        return {};
      };
      answer = infer_stream(ctx, model, body, forward);
    } else {
      answer = infer(ctx, model, body);
    }
    hub->put_infer(InferItem{id, serial, true, {}, std::move(answer)}, session);
    ctx.cancel();
    hub->give_slot();
  });
  co_return std::nullopt;
}

Task<Session::End> Session::on_infer_item(InferItem item) {
  if (!item.final) {
    auto text = payload::InferChunk(item.id, item.chunk);
    if (!text)
      co_return Error("could not send infer_chunk for " + item.id + ": the chunk is not JSON");
    co_return co_await push("infer_chunk", std::move(*text));
  }
  if (auto found = calls_.find(item.id);
      found != calls_.end() && found->second.serial == item.call) {
    const Context done = found->second.ctx;
    calls_.erase(found);
    done.cancel();
  }
  auto text = payload::InferResult(item.id, item.answer.Status, item.answer.Body);
  if (!text)
    co_return Error("could not send infer_result for " + item.id + ": the body is not JSON");
  co_return co_await push("infer_result", std::move(*text));
}

void Session::on_infer_cancel(const std::string& raw) {
  std::string id;
  if (!payload::Read(raw, {{"id", payload::Field::Kind::Text, &id}})) return;
  if (auto found = calls_.find(id); found != calls_.end()) found->second.ctx.cancel();
}

void Session::on_stop(const std::string& raw) {
  std::string reason;
  if (!payload::Read(raw, {{"reason", payload::Field::Kind::Text, &reason}})) reason.clear();
  if (work_.running) {
    log("told to stop (" + reason + "): ending the running task");
    work_.ctx.cancel();
  } else {
    log("told to stop (" + reason + "): nothing is running");
  }
}

void Session::on_approval(const std::string& raw) {
  std::string verdict;
  if (!payload::Read(raw, {{"approval", payload::Field::Kind::Text, &verdict}})) verdict.clear();
  if (verdict.empty()) return;
  if (verdict == "quarantined") {
    log("hardware review: " + verdict +
        ": the hardware reported differs from what was approved; this machine stays connected and "
        "gets no work until it is tested again or a reviewer has looked");
  } else {
    log("hardware review: " + verdict);
  }
}

// ---- reader

namespace {

Task<void> reader(std::shared_ptr<Hub> hub, std::shared_ptr<Conn> conn,
                  std::shared_ptr<Session::Timers> t) {
  for (bool stop = false; !stop;) {
    auto message = co_await conn->read();
    if (!message) {
      std::lock_guard lock(hub->mu);
      if (hub->open) {
        hub->reader_end = message.error();
        hub->wake_locked();
      }
      break;
    }
    auto frame = UnmarshalJSON(*message);
    if (!frame) continue;
    for (;;) {
      {
        std::lock_guard lock(hub->mu);
        if (!hub->open) {
          stop = true;
          break;
        }
        if (hub->frames.size() < Hub::kFrameRoom) {
          hub->frames.push_back(std::move(*frame));
          hub->wake_locked();
          break;
        }
        t->reader_waiting = true;
      }
      t->reader_room.expires_at(Clock::time_point::max());
      error_code ec;
      co_await t->reader_room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  t->reader_exited = true;
  t->reader_exit.cancel();
}

}  // namespace

}  // namespace tarnwick::link
