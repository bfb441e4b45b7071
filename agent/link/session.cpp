#include "agent/link/detail/session.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <random>

#include "agent/link/address.hpp"
#include "base/rawjson.hpp"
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

// `n` units, saturating rather than overflowing; negative counts as zero.
Clock::duration times(std::int64_t n, Clock::duration unit) {
  if (n <= 0 || unit.count() <= 0) return Clock::duration::zero();
  const auto limit = Clock::duration::max().count() / 4;
  if (n > limit / unit.count()) return Clock::duration(limit);
  return unit * n;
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

bool Hub::put_infer(InferItem item) {
  std::lock_guard lock(mu);
  if (!open) return false;
  infer_out.push_back(std::move(item));
  wake_locked();
  return true;
}

void Hub::give_slot() {
  std::lock_guard lock(mu);
  ++slots;
}

// ---- Session

namespace {

// Reads messages until the connection fails or the session ends, handing
// frames to the loop; whatever is not a frame is dropped.
Task<void> reader(std::shared_ptr<Hub> hub, std::shared_ptr<Conn> conn,
                  std::shared_ptr<Session::Timers> t);

}  // namespace

Session::Session(Client& client, const Context& parent, base::async::Executor strand)
    : client_(client),
      ports_(client.ports_),
      time_(client.time_),
      ctx_(parent.with_cancel()),
      strand_(strand),
      timers_(std::make_shared<Timers>(strand)),
      topic_("device:" + client.identity_.DeviceID),
      interval_(time_.Readings) {
  if (ports_.Models) models_changed_ = &ports_.Models->Changed();
  const auto second = time_.ServerSecond.count() > 0 ? time_.ServerSecond.count() : 1;
  nominal_interval_ = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(interval_.count()) * 1e9 / second));
}

Session::~Session() = default;

std::string Session::next_ref() { return std::to_string(++refs_); }

Clock::duration Session::server_seconds(std::int64_t n) const {
  return times(n, time_.ServerSecond);
}

void Session::readings_now() { readings_at_ = Clock::now(); }

Task<base::Status> Session::run() {
  const Identity& id = client_.identity_;
  auto url = SocketURL(id.Server, id.Token);
  if (!url) {
    ctx_.cancel();
    co_return base::fail(url.error());
  }
  // Named rather than temporary: g++ 12 mishandles braced temporaries in co_await.
  const DialOptions options{time_.Dial, kReadLimit};
  auto dialled = co_await Dial(strand_, ctx_, *url, options);
  if (!dialled) {
    ctx_.cancel();
    if (base::is(dialled.error(), ErrRefused())) co_return base::fail(dialled.error());
    const Error hidden = Redact(dialled.error(), id.Token);
    co_return base::fail(Error::wrap("could not connect: " + hidden.message(), hidden));
  }
  conn_ = std::move(*dialled);

  {
    std::lock_guard lock(hub_->mu);
    // On the strand already (the reader, a model call's piece) the loop's
    // wait is ended at once; cancel() itself never runs the loop inline.
    hub_->waker = [strand = strand_, t = timers_] {
      asio::dispatch(strand, [t] { t->wake.cancel(); });
    };
  }
  stop_reg_ = ctx_.on_done([hub = hub_] { hub->wake(); });
  if (models_changed_) models_changed_->Listen([hub = hub_] { hub->wake(); });
  base::async::spawn(strand_, reader(hub_, conn_, timers_), "connect");
  reader_started_ = true;

  const Frame join{kJoinRef, next_ref(), topic_, "phx_join", "{}"};
  if (auto end = co_await send(join)) {
    co_return co_await finish(*end);
  }
  join_at_ = Clock::now() + time_.JoinWait;
  if (ports_.Jobs) {
    workload_names_ = co_await call([this] { return ports_.Jobs->Workloads(); });
    takes_jobs_ = co_await call([this] { return ports_.Jobs->TakesJobs(); });
    can_run_jobs_ = takes_jobs_ && co_await call([this] { return ports_.Jobs->CanRunJobs(); });
  }
  auto end = co_await loop();
  co_return co_await finish(*end);
}

Task<base::Status> Session::finish(Error why) {
  if (told_connected_) co_await call([this] { ports_.Machine->Connected(false); });
  if (work_.running) work_.ctx.cancel();
  if (conn_) conn_->drop();
  hub_->close();
  if (models_changed_) models_changed_->Listen(nullptr);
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
  // Model calls end with the session's context; their answers are dropped.
  while (timers_->calls > 0) {
    timers_->calls_exit.expires_at(Clock::time_point::max());
    error_code ec;
    co_await timers_->calls_exit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
      if (models_changed_ && models_changed_->Raised()) ready[n++] = Source::Models;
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
      heartbeat_at_ = Clock::now() + time_.Heartbeat;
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
      co_await conn_->close(1000, "agent stopping", time_.Write);
      co_return ctx_.err().value_or(base::ErrCanceled());
    case Source::Models: {
      models_changed_->Take();
      const auto models = co_await call([this] { return ports_.Models->Report(); });
      co_return co_await send_report("models", models);
    }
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
  // The last guard: every sender keeps to room() and has its own answer for
  // what does not fit, so this drops nothing that it had not answered.
  if (text.size() > kMessageLimit) {
    log(fmt::format("a {} message of {} bytes was not sent: the server takes at most {}",
                    frame.Event, text.size(), kMessageLimit));
    co_return std::nullopt;
  }
  // The session's stop does not cut a frame in flight: cut, it would take the
  // connection down before the closing handshake the stop sends next. A
  // write that stalls still ends at its limit.
  auto sent = co_await conn_->write(base::Context::background(), std::move(text), time_.Write);
  if (sent) co_return std::nullopt;
  // A write that the connection broke under races the read that learns why
  // (a close frame from the server, for one): the read's reason is the cause.
  if (base::is(sent.error(), ErrConnectionLost()) && reader_started_) {
    if (!timers_->reader_exited) {
      timers_->reader_exit.expires_after(time_.Write);
      error_code ec;
      co_await timers_->reader_exit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::lock_guard lock(hub_->mu);
    if (hub_->reader_end) co_return *hub_->reader_end;
  }
  co_return sent.error();
}

Task<Session::End> Session::push(std::string event, std::string payload) {
  const Frame frame{kJoinRef, next_ref(), topic_, std::move(event), std::move(payload)};
  co_return co_await send(frame);
}

std::size_t Session::room(std::string_view event) const {
  // The longest reference a session can give: every digit of its counter.
  const std::string longest_ref(std::numeric_limits<std::uint64_t>::digits10 + 1, '9');
  const Frame bare{kJoinRef, longest_ref, topic_, std::string(event), "0"};
  const std::size_t around = MarshalJSON(bare).size() - 1;
  return around < kMessageLimit ? kMessageLimit - around : 0;
}

bool Session::answerable(std::string_view task_id) const {
  // Once escaped, a byte of the reason takes at most six (a control byte).
  return payload::TaskReject(task_id, "").size() + 6 * kTextCut <= room("task_reject");
}

Task<Session::End> Session::reject(std::string id, std::string reason) {
  if (!answerable(id)) {
    log(fmt::format("a task id of {} bytes is too long to answer: nothing was sent for it",
                    id.size()));
    co_return std::nullopt;
  }
  std::string text = payload::TaskReject(id, reason);
  if (!fits("task_reject", text))
    text = payload::TaskReject(id, base::cut(std::move(reason), kTextCut));
  co_return co_await push("task_reject", std::move(text));
}

Task<Session::End> Session::send_readings() {
  link::Readings r;
  if (ports_.Machine) {
    r = co_await call([this] { return ports_.Machine->Readings(); });
  } else {
    r.State = "idle";
  }
  if (work_.running) r.State = "running";
  std::string text = payload::WriteReadings(r, workload_names_, can_run_jobs_);
  // More cards than one message holds: the first of them go, and the rest of
  // the readings with them.
  const std::size_t cards = r.GPUs ? r.GPUs->size() : 0;
  while (!fits("heartbeat", text) && r.GPUs && !r.GPUs->empty()) {
    r.GPUs->resize(r.GPUs->size() / 2);
    text = payload::WriteReadings(r, workload_names_, can_run_jobs_);
  }
  if (r.GPUs && r.GPUs->size() < cards && !told_cards_cut_) {
    told_cards_cut_ = true;
    log(fmt::format("the readings name {} cards, more than the server takes: sending the first {}",
                    cards, r.GPUs->size()));
  }
  co_return co_await push("heartbeat", std::move(text));
}

// A report the ports wrote, passed on byte for byte so that its key order
// reaches the service.
Task<Session::End> Session::send_report(std::string_view event,
                                        const std::optional<std::string>& report) {
  if (!report) co_return std::nullopt;
  if (!base::rawjson::Valid(*report)) {
    log(fmt::format("could not send the {} report: it is not JSON", event));
    co_return std::nullopt;
  }
  if (!fits(event, *report)) {
    log(fmt::format("could not send the {} report: its {} bytes are more than the server takes",
                    event, report->size()));
    co_return std::nullopt;
  }
  co_return co_await push(std::string(event), *report);
}

const Session::Event Session::kEvents[] = {
    {"task", &Session::on_task},
    {"job", &Session::on_job},
    {"stop", &Session::on_stop},
    {"approval", &Session::on_approval},
    {"access", &Session::on_access},
    {"access_end", &Session::on_access_end},
    {"volume_delete", &Session::on_volume_delete},
    {"model_install", &Session::on_model_install},
    {"model_remove", &Session::on_model_remove},
    {"infer", &Session::on_infer},
    {"infer_cancel", &Session::on_infer_cancel},
};

Task<Session::End> Session::dispatch(Frame f) {
  const std::string& e = f.Event;
  if (e == "phx_reply") co_return co_await on_reply(f);
  if (e == "phx_error" || e == "phx_close")
    co_return Error("the server closed the topic (" + e + ")");
  if (f.Topic != topic_) co_return std::nullopt;
  for (const auto& event : kEvents) {
    if (event.name == e) co_return co_await (this->*event.handle)(f.Payload);
  }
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
    readings_at_ = Clock::now() + times(reply.RetryMs, time_.ServerMillisecond);
    co_return std::nullopt;
  }
  if (reply.Status == "error" && !reply.Reason.empty()) {
    log("the server did not accept a report: " + reply.Reason);
  }
  co_return std::nullopt;
}

Task<Session::End> Session::on_join_reply(const payload::Reply& reply) {
  if (reply.Status != "ok") co_return Error("the server refused the join: " + reply.Reason);
  if (ports_.Machine) {
    co_await call([this] { ports_.Machine->Connected(true); });
    told_connected_ = true;
  }
  if (reply.HeartbeatSec >= 1) {
    interval_ = server_seconds(reply.HeartbeatSec);
    nominal_interval_ = times(reply.HeartbeatSec, std::chrono::seconds(1));
  }
  log("connected; hardware review: " + reply.Approval + "; reporting every " +
      base::format_duration(nominal_interval_));
  if (ports_.Machine && !reply.ManifestKey.empty()) {
    co_await call([this, &reply] { ports_.Machine->ManifestKey(reply.ManifestKey); });
  }
  if (reply.Reconcile) {
    if (auto end = co_await reconcile()) co_return end;
  } else {
    for (const auto& t : reply.Tasks) {
      // A task without an id is nothing the service could match an answer to.
      if (t.ID.empty()) continue;
      if (auto end = co_await reject(t.ID, "the agent restarted")) co_return end;
    }
  }
  if (ports_.Machine) {
    const auto report = co_await call([this] { return ports_.Machine->Report(ctx_); });
    if (auto end = co_await send_report("inspect", report)) co_return end;
  }
  if (ports_.Models) {
    const auto models = co_await call([this] { return ports_.Models->Report(); });
    if (auto end = co_await send_report("models", models)) co_return end;
  }
  readings_now();
  heartbeat_at_ = Clock::now() + time_.Heartbeat;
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
    if (t.ID.empty() || (task_runs && t.ID == work_.id)) continue;
    if (auto end = co_await reject(t.ID, "the agent does not hold it")) co_return end;
  }
  readings_now();
  co_return std::nullopt;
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
