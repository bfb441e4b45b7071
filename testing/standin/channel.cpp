#include "testing/standin/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse_query.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace tarnwick::testing::standin {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kVersion = "2.0.0";
constexpr std::string_view kTopicPrefix = "device:";
constexpr std::string_view kOk = R"({"response":{},"status":"ok"})";
constexpr std::size_t kMaxCloseReason = 123;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_payload(std::string_view reason) {
  return dump({{"status", "error"}, {"response", {{"reason", reason}}}});
}

// A reference as it goes on the wire: a JSON text, or null.
std::string ref_json(const std::optional<std::string>& ref) { return ref ? dump(*ref) : "null"; }

std::string frame_text(const std::optional<std::string>& join_ref,
                       const std::optional<std::string>& ref, std::string_view topic,
                       std::string_view event, std::string_view payload) {
  return fmt::format("[{},{},{},{},{}]", ref_json(join_ref), ref_json(ref), dump(topic),
                     dump(event), payload);
}

// Reads a message as a frame; `problem` tells why it is not one.
ChannelFrame read_frame(std::string text, bool binary) {
  ChannelFrame f;
  f.text = std::move(text);
  f.binary = binary;
  if (binary) {
    f.problem = "a binary message";
    return f;
  }
  // Ordered, so that a test sees the payload's keys in the order they were sent.
  using Ordered = nlohmann::ordered_json;
  Ordered v = Ordered::parse(f.text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    f.problem = "not JSON";
    return f;
  }
  if (!v.is_array() || v.size() != 5) {
    f.problem = "not an array of five elements";
    return f;
  }
  auto reference = [&](const Ordered& e, const char* name, std::optional<std::string>* out) {
    if (e.is_string()) {
      *out = e.get<std::string>();
    } else if (!e.is_null()) {
      f.problem = fmt::format("{} is neither text nor null", name);
    }
  };
  reference(v[0], "join_ref", &f.join_ref);
  if (f.problem.empty()) reference(v[1], "ref", &f.ref);
  if (f.problem.empty() && !v[2].is_string()) f.problem = "topic is not text";
  if (f.problem.empty() && !v[3].is_string()) f.problem = "event is not text";
  if (!f.problem.empty()) {
    f.join_ref.reset();
    f.ref.reset();
    return f;
  }
  f.topic = v[2].get<std::string>();
  f.event = v[3].get<std::string>();
  f.payload = v[4].dump(-1, ' ', false, Ordered::error_handler_t::replace);
  return f;
}

bool status_ok(std::string_view payload) {
  json v = json::parse(payload, nullptr, false);
  return v.is_object() && v.contains("status") && v["status"] == "ok";
}

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// The first value of each query parameter, decoded.
std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return out;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (auto param : *parsed) {
    out.emplace(param.key.decode(form), param.has_value ? param.value.decode(form) : "");
  }
  return out;
}

void report(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-standin: a device connection failed: %s\n", e.what());
  }
}

}  // namespace

struct Channels::Impl : std::enable_shared_from_this<Channels::Impl> {
  struct Connection;

  struct Device {
    ChannelState state;
    std::size_t joined_connections = 0;
    std::vector<std::weak_ptr<Connection>> live;  // open connections, oldest first
    std::vector<json> tasks;                      // pushed tasks not answered yet
    std::string job = "null";                     // the last pushed job
    std::string approval = "pending";
  };

  struct Rule {
    ReplyScript script;
    std::uint32_t left;  // 0 = until cleared
  };

  // What the connection's writer does next.
  struct Out {
    enum Kind { kText, kBinary, kClose, kCut } kind;
    std::string data;  // the message or the close reason
    std::uint16_t code = 0;
    std::string pushed{};  // the event, for a frame push() sent
  };

  // One accepted WebSocket. Its outbox, timers and `ended` belong to its
  // strand; `joined` and `join_ref` to the lock of Impl.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<Impl> h, std::unique_ptr<WebSocket> w, std::string id)
        : hub(std::move(h)),
          ws(std::move(w)),
          ex(ws->executor()),
          device_id(std::move(id)),
          topic(std::string(kTopicPrefix) + device_id),
          wake(ex) {}

    std::shared_ptr<Impl> hub;
    std::unique_ptr<WebSocket> ws;
    asio::any_io_executor ex;
    std::string device_id;
    std::string topic;
    std::uint64_t number = 0;

    bool joined = false;
    std::optional<std::string> join_ref;

    std::deque<Out> outbox;
    asio::steady_timer wake;
    std::vector<std::shared_ptr<asio::steady_timer>> held;
    bool ended = false;

    void enqueue(Out out) {
      if (ended) return;
      outbox.push_back(std::move(out));
      wake.cancel();
    }

    awaitable<void> write_loop() {
      auto self = shared_from_this();
      for (;;) {
        while (outbox.empty() && !ended) {
          wake.expires_at(asio::steady_timer::time_point::max());
          co_await wake.async_wait(kTry);
        }
        if (ended) co_return;
        Out out = std::move(outbox.front());
        outbox.pop_front();
        switch (out.kind) {
          case Out::kText:
          case Out::kBinary:
            if (!out.pushed.empty()) hub->wrote(*this, std::move(out.pushed));
            if (co_await ws->write(out.data, out.kind == Out::kBinary)) {
              ws->cut();
              co_return;
            }
            break;
          case Out::kClose:
            // Ends when the peer answered; the reader then ends too.
            co_await ws->close(out.code, out.data);
            break;
          case Out::kCut:
            ws->cut();
            co_return;
        }
      }
    }

    // A reply, now or later. An accepted join takes effect when its reply
    // goes out.
    void answer(const ChannelFrame& f, std::string payload, bool joining,
                const ReplyScript* script) {
      if (script && script->payload) payload = *script->payload;
      if (script && script->never) return;
      bool accepts = joining && status_ok(payload);
      std::string text = frame_text(f.join_ref, f.ref, f.topic, "phx_reply", payload);
      auto deliver = [self = shared_from_this(), text = std::move(text), accepts,
                      join_ref = f.join_ref]() mutable {
        if (self->ended) return;
        if (accepts) self->hub->joined(*self, join_ref);
        self->enqueue({Out::kText, std::move(text)});
      };
      if (!script || script->delay_ms == 0) {
        deliver();
        return;
      }
      auto timer =
          std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(script->delay_ms));
      held.push_back(timer);
      timer->async_wait(
          [timer, deliver = std::move(deliver)](boost::system::error_code ec) mutable {
            if (!ec) deliver();
          });
    }

    void respond(const ChannelFrame& f) {
      if (f.topic == "phoenix") {
        if (f.event == "heartbeat") {
          answer(f, std::string(kOk), false, hub->take_rule(device_id, f.topic, f.event).get());
        }
        return;
      }
      std::string payload;
      bool joining = false;
      if (f.event == "phx_join") {
        if (f.topic == topic) {
          payload = hub->join_payload(device_id);
          joining = true;
        } else if (f.topic.starts_with(kTopicPrefix)) {
          payload = error_payload("unauthorized");
        } else {
          payload = error_payload("unmatched topic");
        }
      } else if (f.topic == topic && hub->is_joined(*this)) {
        payload = hub->event_reply(*this, f);
      } else {
        payload = error_payload("unmatched topic");
      }
      auto rule = hub->take_rule(device_id, f.topic == topic ? "" : f.topic, f.event);
      answer(f, std::move(payload), joining, rule.get());
    }

    void end() {
      ended = true;
      wake.cancel();
      for (auto& t : held) t->cancel();
      held.clear();
      ws->cut();
      hub->closed(*this);
    }
  };

  Config config;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, Device, std::less<>> devices;
  std::vector<Rule> rules;
  bool halted = false;

  explicit Impl(Config c) : config(std::move(c)) {}

  Device& device(std::string_view id) {
    auto it = devices.find(id);
    if (it == devices.end()) it = devices.emplace(std::string(id), Device{}).first;
    return it->second;
  }

  // The device's newest open connection; none once the server is stopping,
  // so that nothing is posted to an io_context on its way out.
  std::shared_ptr<Connection> newest(std::string_view id) {
    if (halted) return nullptr;
    auto it = devices.find(id);
    if (it == devices.end()) return nullptr;
    for (auto c = it->second.live.rbegin(); c != it->second.live.rend(); ++c) {
      if (auto conn = c->lock()) return conn;
    }
    return nullptr;
  }

  void opened(Connection& c) {
    std::lock_guard lock(mu);
    Device& d = device(c.device_id);
    c.number = ++d.state.connections;
    d.live.push_back(c.weak_from_this());
    changed.notify_all();
  }

  void closed(Connection& c) {
    std::lock_guard lock(mu);
    Device& d = device(c.device_id);
    std::erase_if(d.live, [&](const std::weak_ptr<Connection>& w) {
      auto p = w.lock();
      return !p || p.get() == &c;
    });
    set_joined(d, c, false);
    changed.notify_all();
  }

  void set_joined(Device& d, Connection& c, bool joined) {
    if (c.joined == joined) return;
    c.joined = joined;
    if (joined) {
      ++d.joined_connections;
    } else {
      --d.joined_connections;
    }
    d.state.joined = d.joined_connections > 0;
  }

  void joined(Connection& c, const std::optional<std::string>& join_ref) {
    std::lock_guard lock(mu);
    Device& d = device(c.device_id);
    // A connection that has already ended stays out.
    if (std::none_of(d.live.begin(), d.live.end(),
                     [&](const auto& w) { return w.lock().get() == &c; })) {
      return;
    }
    set_joined(d, c, true);
    c.join_ref = join_ref;
    ++d.state.joins;
    changed.notify_all();
  }

  bool is_joined(const Connection& c) {
    std::lock_guard lock(mu);
    return c.joined;
  }

  void wrote(const Connection& c, std::string event) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    device(c.device_id).state.pushed.push_back({std::move(event), now});
  }

  void received(Connection& c, ChannelFrame& f) {
    std::lock_guard lock(mu);
    Device& d = device(c.device_id);
    f.index = d.state.frames.size();
    f.connection = c.number;
    d.state.frames.push_back(f);
    changed.notify_all();
  }

  std::string join_payload(const std::string& id) {
    std::lock_guard lock(mu);
    Device& d = device(id);
    json response = {
        {"approval", d.approval},
        {"drop", json::array()},
        {"heartbeat_sec", config.heartbeat_sec},
        {"job", json::parse(d.job)},
        {"manifest_key", config.manifest_key},
        {"reason", ""},
        {"reconcile", false},
        {"retry_ms", 0},
        {"tasks", d.tasks},
    };
    return dump({{"status", "ok"}, {"response", response}});
  }

  // The usual reply to an event of a joined device topic.
  std::string event_reply(Connection& c, const ChannelFrame& f) {
    std::lock_guard lock(mu);
    Device& d = device(c.device_id);
    if (f.event == "phx_leave") {
      set_joined(d, c, false);
      changed.notify_all();
      return std::string(kOk);
    }
    if (f.event == "task_result" || f.event == "task_reject") {
      json payload = json::parse(f.payload, nullptr, false);
      if (payload.is_object() && payload.contains("task_id")) {
        std::erase_if(d.tasks, [&](const json& t) { return t.at("id") == payload.at("task_id"); });
      }
      return std::string(kOk);
    }
    if (f.event == "reconcile") {
      json response = {{"drop", json::array()}, {"job", json::parse(d.job)}, {"tasks", d.tasks}};
      return dump({{"status", "ok"}, {"response", response}});
    }
    return std::string(kOk);
  }

  // The script for a frame, counted down; `topic` "" is the device topic.
  std::unique_ptr<ReplyScript> take_rule(std::string_view id, std::string_view topic,
                                         std::string_view event) {
    std::lock_guard lock(mu);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      const ReplyScript& s = it->script;
      if (s.event != event || s.topic != topic) continue;
      if (!s.device_id.empty() && s.device_id != id) continue;
      auto taken = std::make_unique<ReplyScript>(s);
      if (it->left > 0 && --it->left == 0) rules.erase(std::next(it).base());
      return taken;
    }
    return nullptr;
  }

  // Hands `out` to the device's newest connection.
  // Hands `out` to the device's newest connection. Posted under the lock, so
  // that halt() is a fence before the server stops.
  base::Status send(std::string_view id, Out out) {
    std::lock_guard lock(mu);
    auto conn = newest(id);
    if (!conn) return base::fail(fmt::format("device {} has no open connection", id));
    asio::post(conn->ex, [conn, out = std::move(out)]() mutable { conn->enqueue(std::move(out)); });
    return {};
  }

  awaitable<void> run(std::unique_ptr<WebSocket> ws, const Request& request) {
    auto params = query_params(request.query);
    if (params["vsn"] != kVersion) {
      co_await ws->refuse(
          reply_error(400, "unsupported_vsn", "this service speaks Phoenix channels vsn 2.0.0"));
      co_return;
    }
    std::optional<std::string> id;
    if (auto token = params.find("token"); token != params.end() && !token->second.empty()) {
      id = config.device_for_token(token->second);
    }
    if (!id) {
      co_await ws->refuse(reply_error(403, "forbidden", "unknown device token"));
      co_return;
    }
    if (co_await ws->accept(kChannelReadLimit)) co_return;

    auto conn = std::make_shared<Connection>(shared_from_this(), std::move(ws), *id);
    opened(*conn);
    asio::co_spawn(conn->ex, conn->write_loop(), report);
    for (;;) {
      WebSocket::Message message = co_await conn->ws->read();
      if (message.error) break;
      const auto at = std::chrono::steady_clock::now();
      ChannelFrame f = read_frame(std::move(message.data), message.binary);
      f.received_at = at;
      received(*conn, f);
      if (f.problem.empty()) conn->respond(f);
    }
    conn->end();
  }
};

const ChannelFrame* find_event(const ChannelState& state, std::string_view event, std::size_t from,
                               std::string_view topic) {
  for (std::size_t i = from; i < state.frames.size(); ++i) {
    const auto& f = state.frames[i];
    if (f.problem.empty() && f.event == event && (topic.empty() || f.topic == topic)) return &f;
  }
  return nullptr;
}

Channels::Channels(Config config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Channels::~Channels() = default;

UpgradeHandler Channels::handler() {
  return UpgradeHandler{[impl = impl_](std::unique_ptr<WebSocket> ws, const Request& request) {
    return impl->run(std::move(ws), request);
  }};
}

bool Channels::connected(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_id);
  return it != impl_->devices.end() && it->second.state.joined;
}

base::Status Channels::push(std::string_view device_id, std::string_view event,
                            std::string_view payload, std::string_view topic) {
  json parsed = json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return base::fail("the payload is not JSON");
  std::lock_guard lock(impl_->mu);
  auto conn = impl_->newest(device_id);
  if (!conn) return base::fail(fmt::format("device {} has no open connection", device_id));
  std::string_view to = topic.empty() ? std::string_view(conn->topic) : topic;
  auto join_ref = conn->joined ? conn->join_ref : std::nullopt;
  std::string text = frame_text(join_ref, std::nullopt, to, event, payload);
  if (to == conn->topic) {
    Impl::Device& d = impl_->device(device_id);
    if (event == "task" && parsed.is_object() && parsed.contains("id")) {
      std::erase_if(d.tasks, [&](const json& t) { return t.at("id") == parsed.at("id"); });
      d.tasks.push_back(parsed);
    } else if (event == "job") {
      d.job = dump(parsed);
    } else if (event == "approval" && parsed.is_object() && parsed.contains("approval") &&
               parsed["approval"].is_string()) {
      d.approval = parsed["approval"].get<std::string>();
    }
  }
  asio::post(conn->ex, [conn, text = std::move(text), event = std::string(event)]() mutable {
    conn->enqueue({Impl::Out::kText, std::move(text), 0, std::move(event)});
  });
  return {};
}

base::Status Channels::send_raw(std::string_view device_id, std::string text, bool binary) {
  return impl_->send(device_id, {binary ? Impl::Out::kBinary : Impl::Out::kText, std::move(text)});
}

base::Status Channels::drop(std::string_view device_id) {
  return impl_->send(device_id, {Impl::Out::kCut, {}});
}

base::Status Channels::close(std::string_view device_id, std::uint16_t code,
                             std::string_view reason) {
  if (!valid_close_code(code)) {
    return base::fail(fmt::format("{} is not a close code that may be sent", code));
  }
  if (reason.size() > kMaxCloseReason) {
    return base::fail(fmt::format("the close reason is over {} bytes", kMaxCloseReason));
  }
  return impl_->send(device_id, {Impl::Out::kClose, std::string(reason), code});
}

base::Status Channels::script_reply(ReplyScript script) {
  if (script.event.empty()) return base::fail("the event is empty");
  if (script.payload && json::parse(*script.payload, nullptr, false).is_discarded()) {
    return base::fail("the reply payload is not JSON");
  }
  std::lock_guard lock(impl_->mu);
  std::uint32_t left = script.times;
  impl_->rules.push_back({std::move(script), left});
  return {};
}

void Channels::clear_reply_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->rules.clear();
}

ChannelState Channels::state(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_id);
  return it == impl_->devices.end() ? ChannelState{} : it->second.state;
}

std::size_t Channels::frame_count(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_id);
  return it == impl_->devices.end() ? 0 : it->second.state.frames.size();
}

std::optional<ChannelFrame> Channels::last_event(std::string_view device_id, std::string_view event,
                                                 std::size_t from) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return std::nullopt;
  const auto& frames = it->second.state.frames;
  for (std::size_t i = frames.size(); i > from; --i) {
    const auto& f = frames[i - 1];
    if (f.problem.empty() && f.event == event) return f;
  }
  return std::nullopt;
}

bool Channels::wait(std::string_view device_id,
                    const std::function<bool(const ChannelState&)>& until,
                    std::chrono::milliseconds timeout) const {
  static const ChannelState kNone{};
  std::unique_lock lock(impl_->mu);
  auto holds = [&] {
    auto it = impl_->devices.find(device_id);
    return until(it == impl_->devices.end() ? kNone : it->second.state);
  };
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->halted || holds(); });
  return !impl_->halted && holds();
}

void Channels::halt() {
  std::lock_guard lock(impl_->mu);
  impl_->halted = true;
  impl_->changed.notify_all();
}

void Channels::forget_connections() {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, d] : impl_->devices) {
    d.live.clear();
    d.joined_connections = 0;
    d.state.joined = false;
  }
  impl_->changed.notify_all();
}

void Channels::resume() {
  std::lock_guard lock(impl_->mu);
  impl_->halted = false;
}

}  // namespace tarnwick::testing::standin
