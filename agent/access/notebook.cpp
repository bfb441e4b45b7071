// Notebook sessions: a Jupyter server inside the box, listening only on a
// Unix-domain socket in the session's folder. The customer's HTTP requests
// and the notebook's WebSocket streams cross the relay as JSON frames, each
// one whole, and every path must lie under the session's base path.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/pct_string_view.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/access/detail/shared.hpp"
#include "base/base64.hpp"
#include "base/child.hpp"
#include "base/lenient.hpp"
#include "base/text.hpp"

namespace tarnwick::access {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;
using Headers = HeaderFields;

constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
constexpr int kSlots = 32;
constexpr std::size_t kStreams = 64;
constexpr std::size_t kQueue = 256;
constexpr std::size_t kSocketPathLimit = sizeof(sockaddr_un::sun_path) - 1;
// Jupyter refuses every request whose Host is not local, also on its socket.
constexpr const char* kUpstreamHost = "localhost";

// "content-type" -> "Content-Type".
std::string canonical(std::string_view name) {
  std::string out = base::ascii_lower(name);
  bool up = true;
  for (char& c : out) {
    if (up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

bool hopByHop(std::string_view name) {
  static const char* const kNames[] = {"connection",
                                       "keep-alive",
                                       "proxy-authenticate",
                                       "proxy-authorization",
                                       "proxy-connection",
                                       "te",
                                       "trailer",
                                       "transfer-encoding",
                                       "upgrade",
                                       "content-length"};
  const std::string l = base::ascii_lower(name);
  for (const char* n : kNames) {
    if (l == n) return true;
  }
  return false;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One frame of the relay, read leniently: unknown members are ignored and a
// null leaves the member empty.
struct Frame {
  std::string t;
  std::int64_t id = 0;
  std::string method, path;
  int status = 0;
  Headers headers;
  std::string body;
  std::vector<std::string> protocols;
  std::string protocol;
  bool bin = false;
  std::string data;
  // Header pairs and subprotocols are read apart: each must be a text.
  static constexpr auto fields() {
    using base::lenient::field;
    return base::lenient::table(field("t", &Frame::t), field("id", &Frame::id),
                                field("method", &Frame::method), field("path", &Frame::path),
                                field("status", &Frame::status), field("body", &Frame::body),
                                field("protocol", &Frame::protocol), field("bin", &Frame::bin),
                                field("data", &Frame::data));
  }
};

std::string encode(const Frame& f) {
  nlohmann::ordered_json j;
  j["t"] = f.t;
  j["id"] = f.id;
  if (!f.method.empty()) j["method"] = f.method;
  if (!f.path.empty()) j["path"] = f.path;
  if (f.status != 0) j["status"] = f.status;
  if (!f.headers.empty()) {
    j["headers"] = nlohmann::ordered_json::array();
    for (const auto& [name, value] : f.headers) j["headers"].push_back({name, value});
  }
  j["body"] = f.body;
  if (!f.protocols.empty()) j["protocols"] = f.protocols;
  j["protocol"] = f.protocol;
  j["bin"] = f.bin;
  j["data"] = f.data;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Frame> decode(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Frame f;
  if (!base::lenient::read_into(j, f)) return std::nullopt;
  const auto strings = [](const nlohmann::json& a, std::vector<std::string>& into) {
    for (const auto& s : a) {
      if (!s.is_string()) return false;
      into.push_back(s.get<std::string>());
    }
    return true;
  };
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& pair : *it) {
      std::vector<std::string> two;
      if (!pair.is_array() || pair.size() != 2 || !strings(pair, two)) return std::nullopt;
      f.headers.emplace_back(std::move(two[0]), std::move(two[1]));
    }
  }
  if (auto it = j.find("protocols"); it != j.end() && !it->is_null()) {
    if (!it->is_array() || !strings(*it, f.protocols)) return std::nullopt;
  }
  return f;
}

bool validMethod(std::string_view m) {
  for (const char* v : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == v) return true;
  }
  return false;
}

// The path part of a request target with its percent-escapes undone;
// nothing when an escape is broken.
std::optional<std::string> decodedPath(std::string_view target) {
  auto path = boost::urls::make_pct_string_view(target.substr(0, target.find('?')));
  if (!path) return std::nullopt;
  return path->decode();
}

}  // namespace

bool inside(std::string_view base, std::string_view target) {
  if (base.empty() || !target.starts_with(base) ||
      target.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return false;
  }
  // The server undoes escapes before it routes: the decoded path must stay
  // under the base path too, with no step up out of it.
  const auto path = decodedPath(target);
  if (!path || !path->starts_with(base) ||
      path->find_first_of(std::string_view("\r\n\0\\", 4)) != std::string::npos) {
    return false;
  }
  for (std::size_t at = 0; at <= path->size();) {
    std::size_t next = path->find('/', at);
    if (next == std::string::npos) next = path->size();
    if (std::string_view(*path).substr(at, next - at) == "..") return false;
    at = next + 1;
  }
  return true;
}

namespace {

struct Exchange {
  int status = 0;
  Headers headers;
  std::string body;
};
enum class Broke { none, no_answer, body };

// One request to the notebook over its socket, within `ctx`: no answer at
// all, or an answer whose body broke off or ran past the limit, is told
// apart. Bodies are passed as the server encoded them; redirects are
// answers like any other.
std::pair<Broke, Exchange> upstream(const base::Context& ctx, const std::string& socket,
                                    const std::string& method, const std::string& target,
                                    const Headers& headers, const std::string& body) {
  asio::io_context io;
  beast::basic_stream<asio::local::stream_protocol> stream(io);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, kUpstreamHost);
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.prepare_payload();
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  // A field past 64 KiB would not fit the parsed answer: refused as too large.
  parser.header_limit(64 * 1024);
  if (method == "HEAD") parser.skip(true);
  beast::flat_buffer buffer;
  Broke broke = Broke::no_answer;
  if (const auto deadline = ctx.deadline()) {
    stream.expires_at(*deadline);
  }
  const auto done = ctx.on_done([&] { asio::post(io, [&] { stream.close(); }); });
  stream.socket().async_connect(asio::local::stream_protocol::endpoint(socket), [&](error_code e) {
    if (e) return;
    http::async_write(stream, req, [&](error_code e, std::size_t) {
      if (e) return;
      http::async_read_header(stream, buffer, parser, [&](error_code e, std::size_t) {
        // A length past the limit fails as soon as the header is in.
        if (parser.is_header_done()) broke = Broke::body;
        if (e) return;
        http::async_read(stream, buffer, parser, [&](error_code e, std::size_t) {
          if (!e) broke = Broke::none;
        });
      });
    });
  });
  io.run();
  Exchange x;
  if (broke != Broke::none) return {broke, x};
  const auto& res = parser.get();
  x.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    x.headers.emplace_back(canonical(field.name_string()), std::string(field.value()));
  }
  x.body = std::move(parser.get().body());
  return {Broke::none, std::move(x)};
}

// The notebook server, started; stop() ends it (and its box) once.
struct Server {
  std::optional<base::Child> child;
  std::function<base::Status(pid_t)> cancel;
  bool stopped = false;

  void stop() {
    if (stopped || !child) return;
    stopped = true;
    if (cancel) {
      (void)cancel(child->pid());
    } else {
      child->signal_group(SIGTERM);
    }
    if (!child->wait_ended(cancel ? 10s : 5s)) child->signal_group(SIGKILL);
    child->reap();
  }
  ~Server() { stop(); }
};

struct NotebookStart {
  std::string Socket;
  std::string BaseURL;
  std::string Work;
  const guard::Box* Box = nullptr;
  bool Open = false;
  std::vector<std::string> Env;
};

base::Result<std::unique_ptr<Server>> startJupyter(const base::Context& ctx,
                                                   const NotebookStart& s) {
  const std::string sock =
      s.Open ? s.Socket : "/job/run/" + std::filesystem::path(s.Socket).filename().string();
  std::vector<std::string> argv = {"jupyter",
                                   "lab",
                                   "--no-browser",
                                   "--ServerApp.sock=" + sock,
                                   "--ServerApp.base_url=" + s.BaseURL,
                                   "--IdentityProvider.token=",
                                   "--ServerApp.password=",
                                   "--ServerApp.disable_check_xsrf=False",
                                   "--KernelManager.transport=ipc"};
  auto server = std::make_unique<Server>();
  base::ChildSpec spec;
  if (s.Open) {
    spec.argv = argv;
    spec.dir = s.Work;
    spec.env = s.Env;
  } else {
    // With the network off the server still probes an address of its own:
    // name loopback, which the box's private network has.
    argv.push_back("--ServerApp.ip=127.0.0.1");
    auto boxed = guard::Command(*s.Box, ctx, argv);
    if (!boxed) return base::fail(boxed.error());
    spec = boxed->spec;
    server->cancel = boxed->cancel;
  }
  spec.out = base::Stream::null;
  spec.err = base::Stream::null;
  auto child = base::Child::start(spec);
  if (!child) return base::fail("the notebook server could not be started");
  server->child = std::move(*child);
  return server;
}

base::Status waitReady(const base::Context& ctx, const std::string& socket, const std::string& base,
                       const Server& server, std::chrono::milliseconds longest) {
  const auto deadline = std::chrono::steady_clock::now() + longest;
  while (true) {
    auto [broke, x] = upstream(ctx.with_timeout(10s), socket, "GET", base + "api", {}, {});
    if (broke == Broke::none && x.status < 500) return {};
    // A server run in the open that has ended will not answer later either;
    // a boxed one is waited for as long as it may take.
    const bool gone = !server.cancel && server.child->wait_ended(0ms);
    if (std::chrono::steady_clock::now() >= deadline || gone) {
      return base::fail("the notebook server did not start in time");
    }
    if (ctx.wait_for(250ms)) {
      return base::fail("the session ended before the notebook server started");
    }
  }
}

// Threads started for one session; the session waits for all of them.
class Tasks {
 public:
  void go(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

class NotebookRelay {
 public:
  NotebookRelay(const base::Context& ctx, Socket& socket, std::string sock, std::string base)
      : ctx_(ctx), socket_(socket), sock_(std::move(sock)), base_(std::move(base)) {}
  ~NotebookRelay() {
    closeAll();
    tasks_.wait();
  }

  void dispatch(const Frame& f) {
    if (f.t == "http") {
      request(f);
    } else if (f.t == "ws_open") {
      open(f);
    } else if (f.t == "ws_msg") {
      message(f);
    } else if (f.t == "ws_close") {
      close(f.id);
    }
  }

  // Waits for the session's threads: the last answers and the streams'
  // own "ws_close" frames go out before the relay closes.
  void drain() { tasks_.wait(); }
  // No frame goes out from here on.
  void closing() { closing_ = true; }

  void closeAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : streams_) s->ctx.cancel();
    streams_.clear();
  }

 private:
  struct Stream {
    explicit Stream(base::Context c) : ctx(std::move(c)) {}
    base::Context ctx;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Frame> queue;
  };

  // Frames go out apart from the session's context: a write that the
  // session's end cut short would drop the relay before its closing
  // handshake. Each write is still bounded, and none starts once closing.
  bool send(const Frame& f) {
    if (closing_) return false;
    return static_cast<bool>(socket_.send(base::Context::background(), encode(f)));
  }
  void answer(std::int64_t id, int status, Headers headers = {}, std::string body = {}) {
    Frame f;
    f.t = "http";
    f.id = id;
    f.status = status;
    f.headers = std::move(headers);
    f.body = std::move(body);
    send(f);
  }
  void closed(std::int64_t id) {
    Frame f;
    f.t = "ws_close";
    f.id = id;
    send(f);
  }

  void request(const Frame& f) {
    auto body = base::unbase64(f.body);
    if (!body || !validMethod(f.method)) return answer(f.id, 400);
    if (body->size() > kBodyLimit) return answer(f.id, 413);
    if (!inside(base_, f.path)) return answer(f.id, 404);
    // Refused as a server refuses them: a target or a field name that would
    // not read back as written, fields too large, or a control byte a field
    // could smuggle into the request.
    if (!requestTarget(f.path)) return answer(f.id, 400);
    if (const int refused = headerRefusal(f.headers); refused != 0) return answer(f.id, refused);
    if (slots_.fetch_add(1) >= kSlots) {
      slots_.fetch_sub(1);
      return answer(f.id, 503);
    }
    tasks_.go([this, f, body = std::move(*body)] {
      requestWorker(f, body);
      slots_.fetch_sub(1);
    });
  }

  void requestWorker(const Frame& f, const std::string& body) {
    Headers out;
    for (const auto& [name, value] : f.headers) {
      const std::string l = base::ascii_lower(name);
      // The notebook only answers its own host name.
      if (hopByHop(l) || l == "host" || hasLineBreak(name) || hasLineBreak(value)) continue;
      out.emplace_back(canonical(name), value);
    }
    auto [broke, x] = upstream(ctx_.with_timeout(120s), sock_, f.method, f.path, out, body);
    if (broke == Broke::no_answer) return answer(f.id, 502);
    if (broke == Broke::body) {
      return answer(f.id, 502, {{"x-tarnwick-relay", "the answer was too large or broke off"}});
    }
    Headers relayed;
    for (auto& h : x.headers) {
      if (!hopByHop(h.first)) relayed.push_back(std::move(h));
    }
    answer(f.id, x.status, std::move(relayed), base::base64(x.body));
  }

  void open(const Frame& f) {
    if (!inside(base_, f.path) || !requestTarget(f.path) || headerRefusal(f.headers) != 0) {
      return closed(f.id);
    }
    auto s = std::make_shared<Stream>(ctx_.with_cancel());
    bool full = false;
    {
      std::lock_guard lock(mu_);
      if (streams_.contains(f.id)) {
        full = false;
      } else if (streams_.size() >= kStreams) {
        full = true;
      } else {
        streams_.emplace(f.id, s);
        tasks_.go([this, f, s] { streamPump(f, s); });
        return;
      }
    }
    s->ctx.cancel();
    if (full) closed(f.id);
  }

  void remove(std::int64_t id, const std::shared_ptr<Stream>& s) {
    {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(id); it != streams_.end() && it->second == s) streams_.erase(it);
    }
    s->ctx.cancel();
  }

  void streamPump(const Frame& f, const std::shared_ptr<Stream>& s) {
    Headers headers;
    for (const auto& [name, value] : f.headers) {
      const std::string l = base::ascii_lower(name);
      if ((l == "cookie" || l == "origin" || l == "user-agent") && !hasLineBreak(value)) {
        headers.emplace_back(canonical(l), value);
      }
    }
    std::string chosen;
    auto ws = Socket::OpenUnix(s->ctx, sock_, kUpstreamHost, f.path, headers, f.protocols, 30s,
                               kBodyLimit, &chosen);
    if (!ws) {
      closed(f.id);
      return remove(f.id, s);
    }
    Socket& up = **ws;
    Frame opened;
    opened.t = "ws_opened";
    opened.id = f.id;
    opened.protocol = chosen;
    if (!send(opened)) {
      up.Drop();
      return remove(f.id, s);
    }
    std::thread writer([&] { streamWriter(up, *s); });
    bool relay_broke = false;
    while (true) {
      auto m = up.Read(s->ctx);
      if (!m) break;
      Frame out;
      out.t = "ws_msg";
      out.id = f.id;
      out.bin = m->binary;
      out.data = base::base64(m->data);
      if (!send(out)) {
        relay_broke = true;
        break;
      }
    }
    if (!relay_broke) closed(f.id);
    up.Drop();
    remove(f.id, s);
    writer.join();
  }

  void streamWriter(Socket& up, Stream& s) {
    auto woken = s.ctx.on_done([&] {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    while (true) {
      Frame f;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return !s.queue.empty() || s.ctx.done(); });
        if (s.ctx.done()) return;
        f = std::move(s.queue.front());
        s.queue.pop_front();
      }
      auto data = base::unbase64(f.data);
      if (!data || !up.Write(s.ctx, *data, f.bin)) {
        s.ctx.cancel();
        return;
      }
    }
  }

  void message(const Frame& f) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(f.id);
      if (it == streams_.end()) return;
      s = it->second;
    }
    {
      std::lock_guard lock(s->mu);
      if (s->queue.size() < kQueue) {
        s->queue.push_back(f);
        s->cv.notify_all();
        return;
      }
    }
    // A stream that cannot keep up is closed rather than holding up the
    // whole session.
    close(f.id);
    closed(f.id);
  }

  void close(std::int64_t id) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      s = it->second;
      streams_.erase(it);
    }
    s->ctx.cancel();
  }

  base::Context ctx_;
  Socket& socket_;
  const std::string sock_, base_;
  std::atomic<int> slots_{0};
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
  // Last: its destructor waits for the threads that use the members above.
  Tasks tasks_;
};

}  // namespace

base::Status notebook(const Runner& runner, const base::Context& session, Socket& socket,
                      const guard::Order& order) {
  const base::Context ctx = session.with_cancel();
  const auto fail = [&](const base::Error& err) {
    ctx.cancel();
    return base::fail(socket.fail(session, err));
  };
  const std::string base = order.notebook ? order.notebook->base_url : std::string();
  auto placed = place(runner, ctx, order, false);
  if (!placed) return fail(placed.error());
  Place& where = **placed;
  const std::string run = where.holder + "/run";
  if (::mkdir(run.c_str(), 0700) != 0) return fail(base::Error("no room for the session"));
  if (!where.open) {
    if (::chmod(run.c_str(), 0777) != 0) return fail(base::Error("no room for the session"));
    where.box.Binds.push_back({run, "/job/run", false});
    // libzmq lists the interfaces through netlink; the kernels die without it.
    where.box.Netlink = true;
  }
  const std::string sock = run + "/jupyter.sock";
  if (sock.size() > kSocketPathLimit) {
    return fail(base::Error(fmt::format(
        "the notebook's socket path is {} bytes long, more than the {} a Unix socket can have: "
        "the temporary folder is too deep",
        sock.size(), kSocketPathLimit)));
  }
  NotebookStart start{sock,       base,       where.ground.Work,
                      &where.box, where.open, openEnv(where.ground.Work, order)};
  auto server = startJupyter(ctx, start);
  if (!server) return fail(server.error());
  if (auto ready = waitReady(ctx, sock, base, **server, runner.NotebookWait); !ready) {
    (*server)->stop();
    return fail(ready.error());
  }
  if (auto sent = socket.send(session, R"({"ready":true})"); !sent) {
    ctx.cancel();
    (*server)->stop();
    return sent;
  }

  // The relay is read apart from the session's context, so that its end
  // still closes the relay with a closing handshake.
  std::mutex mu;
  std::condition_variable cv;
  bool relay_gone = false;
  base::Status result;
  {
    NotebookRelay relay(ctx, socket, sock, base);
    std::thread reader([&] {
      while (true) {
        auto m = socket.Read(base::Context::background());
        if (!m) break;
        if (m->binary) continue;
        if (auto f = decode(m->data)) relay.dispatch(*f);
      }
      std::lock_guard lock(mu);
      relay_gone = true;
      cv.notify_all();
    });
    auto woken = ctx.on_done([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return relay_gone || ctx.done(); });
      result = base::fail(relay_gone ? "the relay closed the session"
                                     : "the session's time is up or it was ended");
    }
    woken.reset();
    relay.closeAll();
    ctx.cancel();
    relay.drain();
    relay.closing();
    socket.Close(1000, "the session is over");
    reader.join();
  }
  (*server)->stop();
  where.Release();
  return result;
}

}  // namespace tarnwick::access
