// tarnwick-bridge-host: serves the page and the real dispatcher on loopback,
// so a browser can drive the page against the real backend. The page's calls
// go to POST /__tarnwick/invoke and come back as lines of JSON: channel
// messages in order, then the answer.
//
//   tarnwick-bridge-host [--port N] [--update-feed URL]
//                                      first line: "listening on http://127.0.0.1:PORT"
//
// The release feed is a loopback address, the one given or else one where
// nothing answers, so that a page under test never asks the real one.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/early_stop.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/start.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/assets.hpp"
#include "desktop/src/shell/params.hpp"
#include "desktop/src/update/check.hpp"
#include "desktop/ui/ui_assets.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace tarnwick::desktop;

namespace {

constexpr std::size_t kBodyLimit = shell::kMaxArgsBytes + 4096;

class HostApp final : public shell::AppHandle {
 public:
  HostApp(config::AppContext context, std::vector<std::string> args, asio::io_context& io)
      : context_(std::move(context)),
        args_(std::move(args)),
        start_at_login_(context_.identifier, context_.product_name,
                        platform::executable_path().value_or("tarnwick-bridge-host"), {"--hidden"}),
        io_(io) {}
  const config::AppContext& context() const override { return context_; }
  shell::States& states() override { return states_; }
  const std::vector<std::string>& args() const override { return args_; }
  const platform::StartAtLogin& start_at_login() const override { return start_at_login_; }
  void exit(int code) override {
    exit_code = code;
    asio::post(io_, [this] { io_.stop(); });
  }
  void show_main_window() override {}
  void hide_main_window() override {}
  int exit_code = 0;

 private:
  config::AppContext context_;
  std::vector<std::string> args_;
  shell::States states_;
  platform::StartAtLogin start_at_login_;
  asio::io_context& io_;
};

// The lines of one call's answer, handed from any thread to the connection.
struct Pipe {
  explicit Pipe(asio::any_io_executor ex) : executor(ex), wake(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer wake;
  std::mutex mu;
  std::deque<std::string> lines;
  bool done = false;

  void push(std::string line, bool last) {
    {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line) + "\n");
      done = done || last;
    }
    asio::post(executor, [this] { wake.cancel(); });
  }
};

class HttpResponder final : public shell::Responder {
 public:
  explicit HttpResponder(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  void message(std::uint64_t channel, std::uint64_t index, std::string json) override {
    nlohmann::json line{{"c", channel}, {"i", index}, {"m", std::move(json)}};
    pipe_->push(line.dump(), false);
  }
  void answer(bool ok, std::string json,
              std::vector<std::pair<std::uint64_t, std::uint64_t>> sent) override {
    std::string reply = ok ? R"({"ok":true,"sent":[)" : R"({"ok":false,"sent":[)";
    for (std::size_t i = 0; i < sent.size(); ++i) {
      reply += fmt::format("{}[{},{}]", i ? "," : "", sent[i].first, sent[i].second);
    }
    reply += ok ? R"(],"value":)" : R"(],"error":)";
    reply += json + "}";
    pipe_->push(nlohmann::json{{"answer", reply}}.dump(), true);
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

struct Host {
  HostApp& app;
  std::string origin;  // http://127.0.0.1:PORT
  std::string token;
  std::string policy;
};

std::string with_bridge(std::string page) {
  const std::string tag = "<script src=\"/__tarnwick/bridge.js\"></script>";
  const auto head = page.find("<head>");
  if (head == std::string::npos) return tag + page;
  page.insert(head + 6, tag);
  return page;
}

// The page's policy, with the host's own origin open to connections: here the
// command channel is reached over HTTP.
std::string host_policy(const config::AppContext& ctx) {
  std::string policy = shell::page_policy(ctx.csp, ctx.assets->csp_hash);
  const auto at = policy.find("connect-src");
  if (at == std::string::npos) return policy + "; connect-src 'self'";
  policy.insert(at + std::string_view("connect-src").size(), " 'self'");
  return policy;
}

http::response<http::string_body> plain(unsigned status, std::string body, const Host& host,
                                        std::string mime = "text/plain") {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, mime);
  res.set("Content-Security-Policy", host.policy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

asio::awaitable<void> invoke(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                             Host& host) {
  const auto refuse = [&](unsigned status, std::string text) -> asio::awaitable<void> {
    auto res = plain(status, std::move(text), host);
    co_await http::async_write(stream, res, asio::use_awaitable);
  };
  // Only the page this host served: its origin, its host name, its token.
  if (req[http::field::origin] != host.origin || req[http::field::host] != host.origin.substr(7) ||
      req["X-Tarnwick-Token"] != host.token) {
    co_await refuse(403, "calls are taken only from the page this host serves");
    co_return;
  }
  const auto message = nlohmann::json::parse(req.body(), nullptr, false);
  auto pipe = std::make_shared<Pipe>(co_await asio::this_coro::executor);
  auto resolver = std::make_shared<shell::Resolver>(std::make_shared<HttpResponder>(pipe));
  if (!message.is_object() || !message.value("cmd", nlohmann::json()).is_string() ||
      !message.value("args", nlohmann::json()).is_string()) {
    resolver->reject_text("a call names its command and carries its arguments as text");
  } else {
    shell::Call call{message["cmd"].get<std::string>(), message["args"].get<std::string>(),
                     resolver, shell::Origin{host.origin + "/index.html"}};
    const auto& permitted = host.app.context().permitted;
    const bool allowed =
        std::find(permitted.begin(), permitted.end(), call.name) != permitted.end();
    if (!allowed || !lib::invoke_dispatch(call, host.app)) {
      resolver->reject_text(shell::command_not_found(call.name));
    }
  }
  resolver.reset();

  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/x-ndjson");
  res.set(http::field::cache_control, "no-store");
  res.chunked(true);
  http::response_serializer<http::empty_body> head{res};
  co_await http::async_write_header(stream, head, asio::use_awaitable);
  for (;;) {
    std::deque<std::string> lines;
    bool done = false;
    {
      std::lock_guard lock(pipe->mu);
      lines.swap(pipe->lines);
      done = pipe->done;
    }
    for (const auto& line : lines) {
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(line)), asio::use_awaitable);
    }
    if (done && lines.empty()) break;
    if (!lines.empty()) continue;
    pipe->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await pipe->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
}

asio::awaitable<void> serve(tcp::socket socket, Host& host) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto& req = parser.get();
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find_first_of("?#"));
    if (req.method() == http::verb::post && path == "/__tarnwick/invoke") {
      co_await invoke(stream, req, host);
    } else if (req.method() != http::verb::get) {
      auto res = plain(405, "method not allowed", host);
      co_await http::async_write(stream, res, asio::use_awaitable);
    } else if (path == "/__tarnwick/bridge.js") {
      auto res = plain(200, shell::bridge_script(host.token), host, "text/javascript");
      co_await http::async_write(stream, res, asio::use_awaitable);
    } else {
      auto served = shell::serve_asset(*host.app.context().assets, path);
      if (served.status == 200 && served.mime == "text/html")
        served.body = with_bridge(served.body);
      auto res =
          plain(static_cast<unsigned>(served.status), std::move(served.body), host, served.mime);
      co_await http::async_write(stream, res, asio::use_awaitable);
    }
    if (!req.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, Host& host) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), host), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A termination request ends the host as the quit command does, also one
  // that comes while it starts.
  tarnwick::base::catch_stop_early();
  std::vector<std::string> args(argv, argv + argc);
  unsigned long port = 0;
  std::string feed = "http://127.0.0.1:9/latest.json";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      port = std::stoul(args[++i]);
    } else if (args[i] == "--update-feed" && i + 1 < args.size() &&
               args[i + 1].starts_with("http://127.0.0.1:")) {
      feed = args[++i];
    } else {
      std::fprintf(stderr,
                   "usage: tarnwick-bridge-host [--port N] [--update-feed "
                   "http://127.0.0.1:PORT/PATH]\n");
      return 2;
    }
  }
  update::replace_feed_address_for_tests(feed);
  if (port > 65535) {
    std::fprintf(stderr, "tarnwick-bridge-host: the port must be at most 65535\n");
    return 2;
  }

  auto context = lib::context_on_big_stack();
  context.assets = &ui::ui_assets();
  asio::io_context io(1);
  static HostApp* app = new HostApp(std::move(context), args, io);
  lib::manage_first_states(app->states());
  if (auto done = lib::setup_hook(*app); !done) {
    std::fprintf(stderr, "tarnwick-bridge-host: the setup failed: %s\n",
                 done.error().what().c_str());
    return lib::end_process(app->states(), 1);
  }

  tcp::acceptor acceptor(
      io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  const auto bound = acceptor.local_endpoint().port();
  Host host{*app, fmt::format("http://127.0.0.1:{}", bound), shell::bridge_token(),
            host_policy(app->context())};
  asio::co_spawn(io, accept(acceptor, host), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) app->exit(0);
  });
  if (tarnwick::base::stop_was_asked()) app->exit(0);
  std::printf("listening on %s\n", host.origin.c_str());
  std::fflush(stdout);
  io.run();
  lib::app_leave(*app);
  return lib::end_process(app->states(), app->exit_code);
}
