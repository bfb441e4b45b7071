// What the terminal relay adds. A loopback scenario with the stand-in
// service's relay playing the customer and a session run in the open (the
// same relay path as a boxed one, without the box's start-up):
//  1. keystroke round trips: one byte to `cat` on a raw terminal and back,
//     typed straight into a pseudo-terminal and through the relay in turn,
//     so that both see the same machine, each timed where its bytes are
//     written and read (this thread on the terminal, the stand-in's relay on
//     its WebSocket; the hand-overs between this thread and the stand-in's
//     are printed beside, but belong to neither);
//  2. 100 MiB from `cat` of a file through the relay, against the same bytes
//     sent over the relay WebSocket itself in messages of 32 KiB (the most one
//     output message carries, and about what the relay's messages carry while
//     output floods), and against `cat` read straight from a terminal with
//     nothing after it (the terminal's own ceiling); three rounds of the three
//     in turn, the median of each.
// Prints the added round trip at p50 and p99 (target p99 < 1 ms), the
// throughput ratio (target >= 0.8) and the terminal's own ratio to the
// WebSocket, which no relay of that terminal can pass.
//   session_relay_bench [round trips, default 2000] [MiB, default 100]
#include <fmt/format.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/access/access.hpp"
#include "agent/access/pty.hpp"
#include "agent/access/socket.hpp"
#include "agent/enroll/enroll.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "testing/standin/relay.hpp"
#include "testing/standin/standin.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tarnwick::base::Context;
namespace standin = tarnwick::testing::standin;
namespace sessions = tarnwick::access;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "session_relay_bench: %s\n", why.c_str());
  std::exit(1);
}

// A shell on a terminal of its own, read straight from its controlling side.
class Direct {
 public:
  explicit Direct(const std::string& command) {
    auto pty = sessions::PTY::Open();
    if (!pty) die("no pseudo-terminal: " + pty.error().message());
    pty_.emplace(std::move(*pty));
    tarnwick::base::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "stty raw -echo && echo RE''ADY && " + command};
    auto shell = pty_->Start(spec);
    if (!shell) die("the shell could not be started: " + shell.error().message());
    shell_ = std::move(*shell);
    std::string seen;
    while (seen.find("READY") == std::string::npos) {
      const auto got = read_some();
      if (got.empty()) die("the terminal closed");
      seen += got;
    }
    early_ = seen.size() - seen.find("READY") - 5;
  }
  ~Direct() {
    shell_->killGroup();
    (void)shell_->wait();
  }
  // What the terminal gives next; empty once it is closed.
  std::string_view read_some() {
    pollfd p{pty_->master(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) die("the terminal went quiet");
    const ssize_t n = ::read(pty_->master(), buf_, sizeof buf_);
    if (n < 0 && errno == EIO) return {};
    if (n <= 0) die("the terminal could not be read");
    return std::string_view(buf_, static_cast<std::size_t>(n));
  }
  double round_trip(char c) {
    const auto t0 = Clock::now();
    if (::write(pty_->master(), &c, 1) != 1) die("the terminal took no input");
    while (read_some().find(c) == std::string_view::npos) {
    }
    return ms_since(t0);
  }
  // Seconds until `total` bytes came after the marker.
  double drain(std::size_t total, Clock::time_point t0) {
    std::size_t got = early_, reads = 0;
    while (got < total) {
      const auto some = read_some();
      if (some.empty()) die(fmt::format("the terminal closed after {} bytes", got));
      got += some.size();
      ++reads;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("cat straight from a terminal: %zu reads of %zu bytes on average, %.0f MiB/s\n",
                reads, got / std::max<std::size_t>(reads, 1),
                static_cast<double>(total) / (1 << 20) / secs);
    return secs;
  }

 private:
  std::optional<sessions::PTY> pty_;
  std::unique_ptr<sessions::Started> shell_;
  std::size_t early_ = 0;  // bytes that came after the marker with it
  char buf_[32768];
};

// Seconds for `cat` of the file straight from a terminal.
double direct_cat(const std::string& file, std::size_t total) {
  const auto t0 = Clock::now();
  Direct cat("exec cat " + file);
  return cat.drain(total, t0);
}

class Session {
 public:
  Session(standin::Standin& s, const tarnwick::enroll::Identity& id, std::string session)
      : s_(s), id_(std::move(session)) {
    runner_.Server = s.base_url();
    runner_.DeviceID = id.DeviceID;
    runner_.Token = id.Token;
    runner_.Key = [key = id.ManifestKey] { return key; };
    if (auto open = runner_.AllowOpenSessions(); !open) die(open.error().message());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const json order = {{"v", 1},
                        {"order", "access"},
                        {"device_id", id.DeviceID},
                        {"issued_at", now - 10},
                        {"expires_at", now + 600},
                        {"session_id", id_},
                        {"lease_id", "aaaaaaaa-bbbb-cccc-dddd-000000000001"},
                        {"kind", "terminal"},
                        {"isolation", ""},
                        {"image", nullptr},
                        {"volumes", json::array()},
                        {"limits", {{"max_seconds", 3600}, {"mem_mb", 1024}, {"network", false}}},
                        {"session_expires_at", now + 600}};
    const tarnwick::base::http::Client http;
    auto signed_ =
        http.send(Context::background(), {.method = "POST",
                                          .url = s.base_url() + "/standin/sign",
                                          .body = json{{"payload", order.dump()}}.dump()});
    if (!signed_ || signed_->status != 200) die("the stand-in did not sign the order");
    running_ = std::async(std::launch::async,
                          [this, envelope = signed_->body] { runner_.Run(ctx_, id_, envelope); });
    if (!relay().wait_open(id_, 20s)) die("the session's relay did not open");
    if (auto m = relay().next(id_, 20s); !m || m->binary) die("the session was not ready");
  }
  ~Session() {
    ctx_.cancel();
    running_.wait();
  }
  standin::Relay& relay() { return s_.relay(); }
  const std::string& id() const { return id_; }
  void type(const std::string& keys) {
    if (!relay().send(id_, keys, true)) die("the relay took no input");
  }
  // Output until `marker` appears; returns what came after it.
  std::string until(const std::string& marker) {
    std::string seen;
    for (std::size_t at; (at = seen.find(marker)) == std::string::npos;) {
      auto m = relay().next(id_, 30s);
      if (!m) die("the session went quiet before " + marker);
      if (m->binary) seen += m->data;
    }
    return seen.substr(seen.find(marker) + marker.size());
  }

 private:
  standin::Standin& s_;
  std::string id_;
  sessions::Runner runner_;
  Context ctx_ = Context::background().with_cancel();
  std::future<void> running_;
};

struct RoundTrip {
  double relay;  // from the relay's write of the key to its read of the echo
  double bench;  // as this thread sees it, with the hand-overs to the relay's thread and back
};

RoundTrip relay_round_trip(Session& s, char c) {
  const auto t0 = Clock::now();
  s.type(std::string(1, c));
  for (;;) {
    auto m = s.relay().next(s.id(), 10s);
    if (!m) die("no echo through the relay");
    if (m->binary && m->data.find(c) != std::string::npos) {
      const double bench = ms_since(t0);
      return {std::chrono::duration<double, std::milli>(m->at - s.relay().written(s.id())).count(),
              bench};
    }
  }
}

// Seconds until `total` bytes after the start marker reached the customer.
double relay_cat(Session& s, const std::string& file, std::size_t total) {
  const auto t0 = Clock::now();
  s.type("echo ST''ART && cat " + file + "\n");
  std::size_t got = s.until("START\n").size();
  std::size_t messages = 0;
  while (got < total) {
    auto m = s.relay().next(s.id(), 30s);
    if (!m) die(fmt::format("the cat stopped after {} bytes", got));
    if (m->binary) got += m->data.size();
    ++messages;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("cat through the relay: %zu messages of %zu bytes on average, %.0f MiB/s\n", messages,
              got / std::max<std::size_t>(messages, 1),
              static_cast<double>(total) / (1 << 20) / secs);
  return secs;
}

// The same bytes over the relay WebSocket alone, in messages as large as the
// relay's output messages may be.
double socket_rate(standin::Standin& s, const tarnwick::enroll::Identity& id, std::size_t total,
                   const std::string& session) {
  auto url = sessions::relayURL(s.base_url());
  if (!url) die(url.error().message());
  auto sock = sessions::Socket::Open(Context::background(), *url, id.Token, 20s, 1 << 20);
  if (!sock) die("the relay could not be reached: " + sock.error().message());
  (void)(*sock)->send(Context::background(), json{{"session", session}}.dump());
  (void)(*sock)->Read(Context::background(), 20s);
  const std::string piece(32768, 'a');
  const auto t0 = Clock::now();
  auto sender = std::async(std::launch::async, [&] {
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
      if (!(*sock)->sendBytes(Context::background(), piece)) die("the relay took no bytes");
    }
  });
  std::size_t got = 0;
  while (got < total) {
    auto m = s.relay().next(session, 30s);
    if (!m) die("the relay stopped");
    got += m->data.size();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("the relay WebSocket alone: messages of %zu bytes, %.0f MiB/s\n", piece.size(),
              static_cast<double>(total) / (1 << 20) / secs);
  sender.get();
  (*sock)->Close(1000, "done");
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 100;
  const std::size_t total = mib << 20;
  if (sodium_init() < 0) die("libsodium did not start");
  standin::Standin s;
  if (!s.start()) die("the stand-in did not start");
  const tarnwick::base::http::Client http(tarnwick::base::http::Options{.timeout = 10s});
  auto id = tarnwick::enroll::Redeem(Context::background(), http, s.base_url(), s.issue_code(),
                                     "bench", std::nullopt);
  if (!id) die("enrolment failed: " + id.error().message());

  char tmpl[] = "/tmp/session-relay-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("no temporary folder");
  const std::string file = std::string(tmpl) + "/bytes";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'a');
    for (std::size_t i = 0; i < mib; ++i) out << block;
  }

  std::vector<double> direct, relayed, seen;
  {
    Direct keys("exec cat");
    Session relay(s, *id, "66666666-0000-4000-8000-000000000002");
    relay.type("stty raw -echo && echo RE''ADY && exec cat\n");
    (void)relay.until("READY");
    for (int i = 0; i < rounds; ++i) {
      const char c = static_cast<char>('a' + i % 26);
      direct.push_back(keys.round_trip(c));
      const auto trip = relay_round_trip(relay, c);
      relayed.push_back(trip.relay);
      seen.push_back(trip.bench);
    }
  }
  std::vector<double> through_cat, bare, terminal;
  {
    Session cat(s, *id, "66666666-0000-4000-8000-000000000001");
    cat.type("stty raw -echo\n");
    for (int round = 0; round < 3; ++round) {
      terminal.push_back(direct_cat(file, total));
      through_cat.push_back(relay_cat(cat, file, total));
      bare.push_back(
          socket_rate(s, *id, total, fmt::format("66666666-0000-4000-8000-0000000000f{}", round)));
    }
  }
  (void)tarnwick::base::remove_file(file);
  ::rmdir(tmpl);

  std::printf("keystroke round trip, %d rounds each, in turn (ms):\n", rounds);
  std::printf("  direct terminal   p50 %.3f  p99 %.3f\n", pct(direct, 0.5), pct(direct, 0.99));
  std::printf("  through the relay p50 %.3f  p99 %.3f\n", pct(relayed, 0.5), pct(relayed, 0.99));
  std::printf(
      "  (as the bench's own thread sees it, hand-overs to the stand-in's thread and back "
      "included: p50 %.3f  p99 %.3f)\n",
      pct(seen, 0.5), pct(seen, 0.99));
  std::printf("  added             p50 %.3f  p99 %.3f  (target p99 < 1)\n",
              pct(relayed, 0.5) - pct(direct, 0.5), pct(relayed, 0.99) - pct(direct, 0.99));
  const auto rate = [&](const std::vector<double>& secs) {
    return static_cast<double>(mib) / pct(secs, 0.5);
  };
  std::printf(
      "%zu MiB, median of 3: cat through the relay %.0f MiB/s, the relay WebSocket alone %.0f "
      "MiB/s, cat straight from a terminal %.0f MiB/s\n",
      mib, rate(through_cat), rate(bare), rate(terminal));
  std::printf("relay cat / WebSocket = %.2f  (target >= 0.8)\n", rate(through_cat) / rate(bare));
  std::printf("relay cat / terminal  = %.2f  (the terminal's own ceiling)\n",
              rate(through_cat) / rate(terminal));
  std::printf("terminal / WebSocket  = %.2f  (the most a relay of this terminal could reach)\n",
              rate(terminal) / rate(bare));
  return 0;
}
