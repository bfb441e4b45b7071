// What a connected, idle agent costs. A loopback scenario against the
// stand-in service (in a child process, so that its work is not counted):
//  1. the link joined for N seconds (60 by default) with a 1 s heartbeat and
//     1 s readings: CPU time per heartbeat-and-readings cycle;
//  2. the baseline in the same run: a bare WebSocket client sending the same
//     two frames each second and reading the replies;
//  3. the tarnwick-agent program connected for a while, its token sealed
//     with a key in a private keyring as enrolment leaves it: its peak RSS,
//     over ws and over wss.
// Prints the figures, the ratio to the baseline, the share of one core at
// the real 30 s intervals, and both against their targets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "agent/enroll/enroll.hpp"
#include "agent/link/address.hpp"
#include "agent/link/link.hpp"
#include "base/async.hpp"
#include "base/http.hpp"
#include "testing/standin/standin.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/process.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::base::Context;
namespace asio = boost::asio;
namespace beast = boost::beast;

struct Enrolled {
  std::string server, device, token;
};

// This process's CPU time, all threads, to the scheduler's precision.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The stand-in in a child process, with readings asked for every second;
// over TLS when `tls` is given. Forked before this process starts any thread.
pid_t start_standin(Enrolled* out,
                    std::optional<tarnwick::testing::standin::TlsOptions> tls = std::nullopt) {
  int to_parent[2], to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    tarnwick::testing::standin::Standin standin({.tls = std::move(tls), .heartbeat_sec = 1});
    std::string line = "\n";
    if (standin.start()) {
      // Enrolled with the curl program, which takes the test authority.
      const nlohmann::json request = {{"code", standin.issue_code()}, {"name", "bench"}};
      std::vector<std::string> curl = {"/usr/bin/curl", "-fsS"};
      if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && tls) {
        curl.insert(curl.end(), {"--cacert", ca});
      }
      curl.insert(curl.end(), {"-H", "content-type: application/json", "--data", request.dump(),
                               standin.base_url() + "/api/v1/enrollment_codes/redeem"});
      const auto ran = tarnwick::testing::run_program(curl);
      const auto id = nlohmann::json::parse(ran.out, nullptr, false);
      if (ran.status == 0 && id.is_object()) {
        line = standin.base_url() + " " + id.value("/device/id"_json_pointer, "") + " " +
               id.value("device_token", "") + "\n";
      }
    }
    (void)!::write(to_parent[1], line.data(), line.size());
    char c;
    (void)!::read(to_child[0], &c, 1);  // until the parent closes its end
    standin.stop();
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(to_parent[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(to_parent[0]);
  std::istringstream in(text);
  in >> out->server >> out->device >> out->token;
  // The write end stays open in this process until it exits.
  return pid;
}

tarnwick::base::async::Task<void> run_link(tarnwick::link::Client* c, Context ctx,
                                           std::promise<tarnwick::base::Status>* done) {
  done->set_value(co_await c->Run(std::move(ctx)));
}

// The machine as the bench's link sees it: idle, with no report, telling
// when it first joined.
class JoinWatch final : public tarnwick::link::Machine {
 public:
  tarnwick::link::Readings Readings() override { return {.State = "idle"}; }
  std::optional<std::string> Report(const Context&) override { return std::nullopt; }
  void ManifestKey(const std::string&) override {}
  void Connected(bool joined) override {
    if (joined && !told_) {
      told_ = true;
      joined_.set_value();
    }
  }
  std::future<void> joined() { return joined_.get_future(); }

 private:
  std::promise<void> joined_;
  bool told_ = false;
};

// 1: the link, joined, for `seconds`; CPU seconds per cycle.
double measure_link(const Enrolled& e, int seconds) {
  tarnwick::base::async::Runtime runtime(2, 2);
  const auto watch = std::make_shared<JoinWatch>();
  auto joined = watch->joined();
  tarnwick::link::Timing timing;
  timing.Heartbeat = 1s;
  tarnwick::link::Client client({e.server, e.device, e.token}, {.Machine = watch}, timing,
                                &runtime.pool());
  const auto ctx = Context::background().with_cancel();
  std::promise<tarnwick::base::Status> done;
  tarnwick::base::async::spawn(runtime.executor(), run_link(&client, ctx, &done), "bench");
  if (joined.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "the link did not join\n");
    return -1;
  }
  std::this_thread::sleep_for(1500ms);  // past the join's own messages
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = cpu_seconds() - before;
  ctx.cancel();
  done.get_future().wait();
  return used / seconds;
}

// 2: a bare client doing the same exchange; CPU seconds per cycle.
double measure_bare(const Enrolled& e, int seconds) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  const auto url = *tarnwick::link::SocketURL(e.server, e.token);
  const std::string hostport = e.server.substr(std::strlen("http://"));
  const auto colon = hostport.rfind(':');
  asio::connect(ws.next_layer(),
                resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
  ws.handshake(hostport, url.substr(url.find("/device/websocket")));
  beast::flat_buffer buffer;
  const std::string topic = "device:" + e.device;
  int ref = 0;
  auto send = [&](const std::string& join_ref, const std::string& t, const std::string& event,
                  const std::string& payload) {
    nlohmann::json frame = {join_ref.empty() ? nlohmann::json() : nlohmann::json(join_ref),
                            std::to_string(++ref), t, event, nlohmann::json::parse(payload)};
    ws.write(asio::buffer(frame.dump()));
    ws.read(buffer);
    buffer.consume(buffer.size());
  };
  send("1", topic, "phx_join", "{}");
  std::this_thread::sleep_for(1500ms);
  const double before = cpu_seconds();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds; ++i) {
    next += 1s;
    std::this_thread::sleep_until(next);
    send("", "phoenix", "heartbeat", "{}");
    send("1", topic, "heartbeat", R"({"can_run_jobs":false,"state":"idle","workloads":[]})");
  }
  const double used = cpu_seconds() - before;
  ws.close(beast::websocket::close_code::normal);
  return used / seconds;
}

struct Memory {
  long peak_kib = -1;  // VmHWM
  long anon_kib = -1;  // private memory now
  long file_kib = -1;  // mapped files now (the program and its shared libraries)
};

// The control endpoint's status call as the desktop makes it, timed `n` times;
// the median in microseconds.
double median_status_us(const std::filesystem::path& control_file, int n) {
  std::ifstream in(control_file);
  const auto file = nlohmann::json::parse(in, nullptr, false);
  if (!file.is_object()) return -1;
  const std::string address = file.value("address", "");
  const std::string token = file.value("token", "");
  tarnwick::base::http::Client client(
      tarnwick::base::http::Options{.timeout = std::chrono::seconds(5), .no_proxy = true});
  tarnwick::base::http::Request request;
  request.url = "http://" + address + "/v1/status";
  request.headers = {{"Authorization", "Bearer " + token}, {"Host", address}};
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.send(tarnwick::base::Context::background(), request);
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// 3: the agent program connected for `seconds` (with the control endpoint
// when `control`); its memory, and with the endpoint the status call's median.
Memory measure_agent_rss(const Enrolled& e, const tarnwick::testing::KeyringSession& keyring,
                         int seconds, bool control = false, double* status_us = nullptr) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tarnwick-bench-" + std::to_string(::getpid()));
  // The identity as enrolment leaves it: the token sealed, its key in the
  // keyring, which the agent reads at start.
  tarnwick::enroll::Identity identity;
  identity.Server = e.server;
  identity.DeviceID = e.device;
  identity.Token = e.token;
  identity.Name = "bench";
  if (auto saved = tarnwick::enroll::Save((home / "tarnwick/agent.json").string(), identity);
      !saved) {
    std::fprintf(stderr, "could not save the identity: %s\n", saved.error().message().c_str());
    return {};
  }
  const std::string agent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
  tarnwick::testing::EnvChanges env = keyring.env();
  env["XDG_CONFIG_HOME"] = home.string();
  env["HOME"] = home.string();
  std::vector<std::string> args = {agent, "connect"};
  if (control) args.push_back("--control");
  tarnwick::testing::SpawnArgs spawn(args, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, agent.c_str(), &actions, nullptr, spawn.argv(), spawn.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) m.peak_kib = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) m.anon_kib = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) m.file_kib = std::stol(line.substr(8));
  }
  if (control && status_us) *status_us = median_status_us(home / "tarnwick/control.json", 200);
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::max(1, std::atoi(argv[i] + 10));
  }
  Enrolled e, e_tls;
  const pid_t standin = start_standin(&e);
  // A second stand-in over TLS, as the real service is reached: the TLS
  // library then does its full share of work.
  const tarnwick::testing::TempDir ca_dir;
  auto ca = tarnwick::testing::standin::TestAuthority::create(ca_dir.path());
  auto cert = ca ? ca->issue("standin", {"127.0.0.1"})
                 : tarnwick::base::Result<tarnwick::testing::standin::TlsOptions>();
  if (ca) ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
  const pid_t standin_tls = cert ? start_standin(&e_tls, *cert) : -1;
  if (standin < 0 || e.token.empty() || standin_tls < 0 || e_tls.token.empty()) {
    std::fprintf(stderr, "could not start the stand-ins and enrol a device with each\n");
    return 1;
  }
  std::printf("idle cost over %d s with a 1 s heartbeat and 1 s readings\n", seconds);
  const double link = measure_link(e, seconds);
  const double bare = measure_bare(e, seconds);
  const tarnwick::testing::KeyringSession keyring;
  if (!keyring.ok()) {
    std::fprintf(stderr, "no private keyring: %s\n", keyring.error().c_str());
    return 1;
  }
  keyring.apply();
  const Memory mem = measure_agent_rss(e, keyring, std::min(seconds, 10));
  double status_us = -1;
  const Memory with_control =
      measure_agent_rss(e, keyring, std::min(seconds, 10), true, &status_us);
  const Memory over_tls = measure_agent_rss(e_tls, keyring, std::min(seconds, 10));
  for (const pid_t pid : {standin, standin_tls}) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  std::printf("link: %.1f us CPU per cycle; bare WebSocket client: %.1f us; ratio %.2f\n",
              link * 1e6, bare * 1e6, bare > 0 ? link / bare : 0.0);
  const double share = link / 30.0 * 100.0;
  std::printf(
      "at the real 30 s intervals: %.4f %% of one core (target under 0.02 %%; "
      "an idle BOINC client 0.05 %%: ratio %.2f)\n",
      share, share / 0.05);
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf(
      "tarnwick-agent connected: peak RSS %.1f MiB (target at most 8 MiB; an idle BOINC "
      "client 15.9 MiB: ratio %.2f)\n",
      mib(mem.peak_kib), mib(mem.peak_kib) / 15.9);
  std::printf(
      "  of which private memory %.1f MiB and mapped files (the program and its shared "
      "libraries) %.1f MiB\n",
      mib(mem.anon_kib), mib(mem.file_kib));
  std::printf(
      "tarnwick-agent connect --control: peak RSS %.1f MiB (target at most 8 MiB); status call "
      "median %.0f us over 200 calls on loopback (target under 1000 us)\n",
      mib(with_control.peak_kib), status_us);
  std::printf("tarnwick-agent connected over wss: peak RSS %.1f MiB (target at most 8 MiB)\n",
              mib(over_tls.peak_kib));
#if defined(__SANITIZE_ADDRESS__)
  std::printf(
      "note: built with sanitizers, which inflate both figures; build without them to "
      "compare with the targets\n");
#endif
  return 0;
}
