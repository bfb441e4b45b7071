#include "testing/standin/relay.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "testing/standin/state.hpp"
#include "testing/standin/upgrade.hpp"

namespace tarnwick::testing::standin {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::size_t kReadLimit = 17 * 1024 * 1024;

std::string bearer(const Request& request) {
  const std::string h = request.header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

// The frame a notebook's agent sent: its id when the text is one.
std::optional<std::int64_t> frame_of(const std::string& text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("t") || !j["t"].is_string() || !j.contains("id") ||
      !j["id"].is_number_integer()) {
    return std::nullopt;
  }
  return j["id"].get<std::int64_t>();
}

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(const State& s) : state(s) {}
  const State& state;

  struct Out {
    enum Kind { kData, kClose } kind = kData;
    std::string data;
    bool binary = false;
  };
  struct Conn {
    std::unique_ptr<WebSocket> ws;
    std::deque<Out> queue;  // on the connection's executor
    bool writing = false;
    std::atomic<std::chrono::steady_clock::rep> written{0};
  };
  struct Session {
    std::string device;
    bool open = false;
    bool ended = false;
    bool clean = false;
    std::deque<Message> inbox;
    std::map<std::int64_t, std::deque<std::string>> frames;
    std::shared_ptr<Conn> conn;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Session> sessions;
  std::map<std::string, std::string> answers;
  std::map<std::string, std::deque<int>> statuses;
  std::map<std::string, std::vector<Report>> reports;
  std::atomic<std::int64_t> next_id{0};

  // Waits for the first item of the queue `of` picks out of a session, or
  // for the session's end.
  template <class Of>
  auto take(const std::string& session, std::chrono::milliseconds timeout, Of of)
      -> std::optional<typename std::decay_t<decltype(of(std::declval<Session&>()))>::value_type> {
    std::unique_lock lock(mu);
    Session* s = nullptr;
    cv.wait_for(lock, timeout, [&] {
      auto it = sessions.find(session);
      if (it == sessions.end()) return false;
      s = &it->second;
      return !of(*s).empty() || s->ended;
    });
    if (s == nullptr || of(*s).empty()) return std::nullopt;
    auto item = std::move(of(*s).front());
    of(*s).pop_front();
    return item;
  }

  static asio::awaitable<void> pump(std::shared_ptr<Conn> c) {
    c->writing = true;
    while (!c->queue.empty()) {
      Out out = std::move(c->queue.front());
      c->queue.pop_front();
      if (out.kind == Out::kClose) {
        co_await c->ws->close(1000, "");
        break;
      }
      c->written = std::chrono::steady_clock::now().time_since_epoch().count();
      if (co_await c->ws->write(out.data, out.binary)) break;
    }
    c->writing = false;
  }

  static void enqueue(const std::shared_ptr<Conn>& c, Out out) {
    asio::post(c->ws->executor(), [c, out = std::move(out)]() mutable {
      c->queue.push_back(std::move(out));
      if (!c->writing) asio::co_spawn(c->ws->executor(), pump(c), asio::detached);
    });
  }

  asio::awaitable<void> run(std::unique_ptr<WebSocket> ws, const Request& request) {
    const auto device = state.device_for_token(bearer(request));
    if (!device) {
      co_await ws->refuse(reply_error(403, "forbidden", "unknown device token"));
      co_return;
    }
    if (co_await ws->accept(kReadLimit)) co_return;
    auto conn = std::make_shared<Conn>();
    conn->ws = std::move(ws);
    WebSocket::Message hello = co_await conn->ws->read();
    if (hello.error) co_return;
    const json j = json::parse(hello.data, nullptr, false);
    if (!j.is_object() || !j.contains("session") || !j["session"].is_string()) co_return;
    const std::string id = j["session"];
    std::string answer = R"({"ok":true})";
    {
      std::lock_guard lock(mu);
      if (auto it = answers.find(id); it != answers.end()) {
        answer = it->second;
        answers.erase(it);
      }
      Session& s = sessions[id];
      s = Session{};
      s.device = *device;
      s.open = true;
      s.conn = conn;
    }
    cv.notify_all();
    enqueue(conn, {Out::kData, answer, false});
    for (;;) {
      WebSocket::Message m = co_await conn->ws->read();
      const auto at = std::chrono::steady_clock::now();
      std::lock_guard lock(mu);
      Session& s = sessions[id];
      if (m.error) {
        s.ended = true;
        s.clean = m.error == boost::beast::websocket::error::closed;
        s.conn.reset();
        cv.notify_all();
        break;
      }
      if (auto fid = m.binary ? std::nullopt : frame_of(m.data)) {
        s.frames[*fid].push_back(std::move(m.data));
      } else {
        s.inbox.push_back({std::move(m.data), m.binary, at});
      }
      cv.notify_all();
    }
  }
};

Relay::Relay(const State& state) : impl_(std::make_shared<Impl>(state)) {}
Relay::~Relay() = default;

UpgradeHandler Relay::handler() {
  return UpgradeHandler{[impl = impl_](std::unique_ptr<WebSocket> ws, const Request& request) {
    return impl->run(std::move(ws), request);
  }};
}

void Relay::add_routes(Router& router) {
  router.add_prefix("POST", "/api/v1/device/access/", [impl = impl_](const Request& q) {
    if (!q.rest.ends_with("/ready")) return reply_not_found();
    const std::string id = q.rest.substr(0, q.rest.size() - 6);
    const bool authorized = impl->state.device_for_token(bearer(q)).has_value();
    std::lock_guard lock(impl->mu);
    impl->reports[id].push_back({q.body, authorized});
    impl->cv.notify_all();
    if (!authorized) return reply_error(401, "unauthorized", "unknown device token");
    auto& next = impl->statuses[id];
    if (!next.empty()) {
      const int status = next.front();
      next.pop_front();
      return reply(status, {{"error", "scripted"}});
    }
    return reply(200, json::object());
  });
}

void Relay::answer(const std::string& session, std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[session] = std::move(text);
}

void Relay::report_statuses(const std::string& session, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  impl_->statuses[session] = {statuses.begin(), statuses.end()};
}

bool Relay::wait_open(const std::string& session, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    auto it = impl_->sessions.find(session);
    return it != impl_->sessions.end() && it->second.open;
  });
}

std::string Relay::device(const std::string& session) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(session);
  return it == impl_->sessions.end() ? std::string() : it->second.device;
}

base::Status Relay::send(const std::string& session, std::string data, bool binary) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end() || !it->second.conn) return base::fail("no open relay");
  Impl::enqueue(it->second.conn, {Impl::Out::kData, std::move(data), binary});
  return {};
}

std::chrono::steady_clock::time_point Relay::written(const std::string& session) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end() || !it->second.conn) return {};
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(it->second.conn->written.load()));
}

std::optional<Relay::Message> Relay::next(const std::string& session,
                                          std::chrono::milliseconds timeout) {
  return impl_->take(
      session, timeout, [](Impl::Session & s) -> auto& { return s.inbox; });
}

bool Relay::read_until(const std::string& session, const std::string& text,
                       std::chrono::milliseconds timeout, std::string* seen) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string output;
  while (output.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = next(session, left);
    if (!m) return false;
    if (m->binary) output += m->data;
    if (seen) *seen += m->data;
  }
  return true;
}

bool Relay::wait_closed(const std::string& session, std::chrono::milliseconds timeout,
                        bool* clean) {
  std::unique_lock lock(impl_->mu);
  const bool ended = impl_->cv.wait_for(lock, timeout, [&] {
    auto it = impl_->sessions.find(session);
    return it != impl_->sessions.end() && it->second.ended;
  });
  if (ended && clean) *clean = impl_->sessions[session].clean;
  return ended;
}

void Relay::leave(const std::string& session) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end() || !it->second.conn) return;
  Impl::enqueue(it->second.conn, {Impl::Out::kClose, {}, false});
}

std::int64_t Relay::frame_id() { return ++impl_->next_id; }

std::optional<std::string> Relay::frame(const std::string& session, std::int64_t id,
                                        std::chrono::milliseconds timeout) {
  return impl_->take(
      session, timeout, [id](Impl::Session & s) -> auto& { return s.frames[id]; });
}

std::string Relay::Answer::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (base::ascii_iequals(n, name)) return v;
  }
  return {};
}

std::optional<Relay::Answer> Relay::http(const std::string& session, const std::string& method,
                                         const std::string& path, const Headers& headers,
                                         const std::string& body,
                                         std::chrono::milliseconds timeout) {
  const std::int64_t id = frame_id();
  json f = {{"t", "http"}, {"id", id}, {"method", method}, {"path", path}};
  if (!headers.empty()) {
    f["headers"] = json::array();
    for (const auto& [n, v] : headers) f["headers"].push_back({n, v});
  }
  f["body"] = base::base64(body);
  if (!send(session, f.dump(), false)) return std::nullopt;
  auto got = frame(session, id, timeout);
  if (!got) return std::nullopt;
  const json j = json::parse(*got, nullptr, false);
  if (!j.is_object() || j.value("t", "") != "http") return std::nullopt;
  Answer a;
  a.status = j.value("status", 0);
  if (j.contains("headers") && j["headers"].is_array()) {
    for (const auto& h : j["headers"]) {
      if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
        a.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
    }
  }
  a.body = base::unbase64(j.value("body", std::string())).value_or("<not base64>");
  return a;
}

std::optional<std::int64_t> Relay::ws_open(const std::string& session, const std::string& path,
                                           const Headers& headers,
                                           const std::vector<std::string>& protocols,
                                           std::chrono::milliseconds timeout,
                                           std::string* protocol) {
  const std::int64_t id = frame_id();
  json f = {{"t", "ws_open"}, {"id", id}, {"path", path}, {"headers", json::array()}};
  for (const auto& [n, v] : headers) f["headers"].push_back({n, v});
  if (!protocols.empty()) f["protocols"] = protocols;
  if (!send(session, f.dump(), false)) return std::nullopt;
  auto got = frame(session, id, timeout);
  if (!got) return std::nullopt;
  const json j = json::parse(*got, nullptr, false);
  if (!j.is_object() || j.value("t", "") != "ws_opened") return std::nullopt;
  if (protocol) *protocol = j.value("protocol", "");
  return id;
}

base::Status Relay::ws_send(const std::string& session, std::int64_t id, const std::string& data,
                            bool binary) {
  const json f = {{"t", "ws_msg"}, {"id", id}, {"bin", binary}, {"data", base::base64(data)}};
  return send(session, f.dump(), false);
}

std::optional<Relay::Message> Relay::ws_next(const std::string& session, std::int64_t id,
                                             std::chrono::milliseconds timeout, bool* closed) {
  auto got = frame(session, id, timeout);
  if (!got) return std::nullopt;
  const json j = json::parse(*got, nullptr, false);
  if (j.value("t", "") != "ws_msg") {
    if (closed) *closed = j.value("t", "") == "ws_close";
    return std::nullopt;
  }
  return Message{base::unbase64(j.value("data", std::string())).value_or("<not base64>"),
                 j.value("bin", false)};
}

base::Status Relay::ws_close(const std::string& session, std::int64_t id) {
  return send(session, json{{"t", "ws_close"}, {"id", id}}.dump(), false);
}

std::vector<Relay::Report> Relay::reports(const std::string& session) {
  std::lock_guard lock(impl_->mu);
  return impl_->reports[session];
}

}  // namespace tarnwick::testing::standin
