// One WebSocket session of the link: dial, join, heartbeats, readings and the
// service's events, all handled by one wait loop on the session's strand.
// Its handlers live by feature: session.cpp (dial, join, loop, readings,
// reconcile), session_work.cpp (tasks, jobs, stop), session_orders.cpp
// (interactive sessions, volumes, models) and session_infer.cpp (inference).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/link/detail/conn.hpp"
#include "agent/link/detail/payload.hpp"
#include "agent/link/frame.hpp"
#include "agent/link/link.hpp"
#include "base/async.hpp"

namespace tarnwick::link {

// An id the service gives a session, volume, model order or call.
inline bool id_ok(const std::string& id) { return !id.empty() && id.size() <= 64; }

// The longest message the service takes from a device. A longer one makes it
// close the connection (1009), and with it every task, job and call of the
// session: no frame may pass it.
inline constexpr std::size_t kMessageLimit = 1 << 20;
// How much of a text from elsewhere (an error, a reason) goes to the service
// when the whole of it would not fit.
inline constexpr std::size_t kTextCut = 200;


// What a task or job hands back to the session.
struct Outcome {
  std::string id;
  bool job = false;
  base::Result<nlohmann::json> result = nlohmann::json();
};

// One item of inference output: a chunk, or a call's final answer.
struct InferItem {
  std::string id;
  std::uint64_t call = 0;  // which call of that id
  bool final = false;
  std::string chunk;
  models::Answer answer;
};

// The session's queues. The reader (on the strand), the work threads and
// the model calls fill them, the wait loop empties them. Once closed, nothing
// more is taken and nobody waits for room. Model output does not wait: each
// call's relay bounds what it streams.
struct Hub {
  static constexpr std::size_t kFrameRoom = 16;
  static constexpr int kInferSlots = 4;

  std::mutex mu;
  std::condition_variable room;
  bool open = true;
  // Set while open: wakes the wait loop on its strand.
  std::function<void()> waker;
  bool loop_waiting = false;

  std::deque<Frame> frames;
  std::optional<base::Error> reader_end;
  std::optional<Outcome> outcome;
  std::deque<InferItem> infer_out;
  int slots = kInferSlots;

  void wake_locked();
  void wake();
  void close();
  // Waits for room or the close; false when the outcome was dropped.
  bool put_outcome(Outcome o);
  // False, and the item dropped, once closed.
  bool put_infer(InferItem item);
  void give_slot();
};

class Session {
 public:
  Session(Client& client, const base::Context& parent, base::async::Executor strand);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Always an error: why the session ended.
  base::async::Task<base::Status> run();

  // The strand's timers: the loop's wake-up, the reader's wait for room and
  // its end, the end of the model calls. Only touched on the strand.
  struct Timers;

 private:
  enum class Source {
    Heartbeat,
    Outcome,
    Readings,
    Frame,
    JoinTimer,
    ReaderEnd,
    Stop,
    Models,
    Infer
  };
  using End = std::optional<base::Error>;

  base::async::Task<End> loop();
  base::async::Task<End> handle(Source source);
  base::async::Task<base::Status> finish(base::Error why);

  base::async::Task<End> send(const Frame& frame);
  base::async::Task<End> push(std::string event, std::string payload);
  // The most payload bytes a frame of `event` on the device topic can carry
  // and still be taken, whatever its reference.
  std::size_t room(std::string_view event) const;
  bool fits(std::string_view event, std::string_view payload) const {
    return payload.size() <= room(event);
  }
  // Whether a task's id leaves room in a rejection for a reason of kTextCut
  // bytes, however they are escaped: only such a task can be answered.
  bool answerable(std::string_view task_id) const;
  // Rejects a task; a reason too long for the frame is cut to kTextCut bytes.
  base::async::Task<End> reject(std::string id, std::string reason);
  base::async::Task<End> send_readings();
  base::async::Task<End> dispatch(Frame frame);
  base::async::Task<End> on_reply(const Frame& frame);
  base::async::Task<End> on_join_reply(const payload::Reply& reply);
  base::async::Task<End> on_reconcile_reply(const payload::Reply& reply);
  base::async::Task<End> reconcile();
  base::async::Task<End> send_report(std::string_view event,
                                     const std::optional<std::string>& report);
  base::async::Task<End> on_outcome(Outcome outcome);
  base::async::Task<End> on_infer_item(InferItem item);

  // The service's events on the device topic, each by its name.
  using Handler = base::async::Task<End> (Session::*)(const std::string& payload);
  struct Event {
    std::string_view name;
    Handler handle;
  };
  static const Event kEvents[];

  base::async::Task<End> on_task(const std::string& payload);
  base::async::Task<End> on_job(const std::string& payload);
  base::async::Task<End> on_stop(const std::string& payload);
  base::async::Task<End> on_approval(const std::string& payload);
  base::async::Task<End> on_access(const std::string& payload);
  base::async::Task<End> on_access_end(const std::string& payload);
  base::async::Task<End> on_volume_delete(const std::string& payload);
  base::async::Task<End> on_model_install(const std::string& payload);
  base::async::Task<End> on_model_remove(const std::string& payload);
  base::async::Task<End> model_order(const std::string& kind, const std::string& payload);
  base::async::Task<End> on_infer(const std::string& payload);
  base::async::Task<End> on_infer_cancel(const std::string& payload);

  template <class F>
  auto call(F fn) -> base::async::Task<std::invoke_result_t<F>>;
  void readings_now();
  std::string next_ref();
  Clock::duration server_seconds(std::int64_t n) const;
  void log(std::string message) const { client_.logf(message); }

  Client& client_;
  const Ports& ports_;
  const Timing& time_;
  base::Context ctx_;
  base::async::Executor strand_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::shared_ptr<Timers> timers_;
  std::shared_ptr<Conn> conn_;
  base::Context::Registration stop_reg_;
  bool reader_started_ = false;
  bool told_cards_cut_ = false;

  const std::string topic_;
  std::uint64_t refs_ = 0;
  bool joined_ = false;
  bool told_connected_ = false;
  Clock::duration interval_;
  std::chrono::nanoseconds nominal_interval_;  // the interval in the service's own units
  std::optional<Clock::time_point> heartbeat_at_, readings_at_, join_at_;

  struct Work {
    bool running = false;
    std::string id;
    bool job = false;
    base::Context ctx = base::Context::background();
  } work_;
  std::string pending_reconcile_;
  std::string dropped_;
  std::vector<std::string> workload_names_;
  bool takes_jobs_ = false;
  bool can_run_jobs_ = false;
  Signal* models_changed_ = nullptr;
  struct Call {
    std::uint64_t serial;
    base::Context ctx;
  };
  std::map<std::string, Call> calls_;
  std::uint64_t calls_made_ = 0;
};

struct Session::Timers {
  explicit Timers(base::async::Executor ex)
      : wake(ex), reader_room(ex), reader_exit(ex), calls_exit(ex) {}
  boost::asio::steady_timer wake;
  boost::asio::steady_timer reader_room;
  boost::asio::steady_timer reader_exit;
  boost::asio::steady_timer calls_exit;  // the last model call's end
  bool reader_waiting = false;
  bool reader_exited = false;
  int calls = 0;  // model calls running
};

// `fn` captures only references and pointers: g++ 12 copies closures with
// owning captures into a coroutine's frame byte by byte.
template <class F>
auto Session::call(F fn) -> base::async::Task<std::invoke_result_t<F>> {
  static_assert(std::is_trivially_copyable_v<F>);
  return base::async::blocking(client_.pool(), std::move(fn));
}

}  // namespace tarnwick::link
