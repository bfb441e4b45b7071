// What a connected, idle agent costs. A loopback scenario against the
// stand-in service (in a child process, so that its work is not counted):
//  1. the link joined for N seconds (60 by default) with a 1 s heartbeat and
//     1 s readings: CPU time per heartbeat-and-readings cycle;
//  2. the baseline in the same run: a bare WebSocket client sending the same
//     two frames each second and reading the replies;
//  3. the tarnwick-agent program connected for a while, its token sealed
//     with a key in a private keyring as enrolment leaves it: its peak RSS,
//     over ws and over wss;
//  4. the agent with its control endpoint: the status call on a kept-alive and on a new
//     connection each, in turn with the floor of the same run: a minimal
//     Boost.Asio HTTP/1.1 server answering a body of the status's size
//     (--control-only measures this alone).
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
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "agent/enroll/enroll.hpp"
#include "agent/link/address.hpp"
#include "agent/link/link.hpp"
#include "base/async.hpp"
#include "base/http.hpp"
#include "bench/loopback_server.hpp"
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

// The status call's figures against one server: the median time of a call
// on a new connection each and on one kept-alive connection, and the
// server's CPU per call each way.
struct Calls {
  double new_us = -1, kept_us = -1, new_cpu_us = -1, kept_cpu_us = -1;
};

struct Memory {
  long peak_kib = -1;               // VmHWM
  long anon_kib = -1;               // private memory now
  long file_kib = -1;               // mapped files now (the program and its shared libraries)
  long pss_kib = -1;                // proportional share, shared pages divided among their users
  int threads = -1;                 // at the end, idle
  double cpu_per_cycle_us = -1;     // the whole process's CPU per second (one cycle)
  double syscalls_per_status = -1;  // each on a new connection
  double syscalls_per_status_keepalive = -1;    // on one kept-alive connection
  std::vector<Calls> agent_calls, floor_calls;  // rounds, in turn
  double floor_syscalls = -1, floor_syscalls_keepalive = -1;
  std::string thread_names;  // each thread's name, with its count
  std::string top_maps;      // the mappings holding the most resident memory
};

// The names of process `pid`'s threads, as "name xN, ...".
std::string thread_names(pid_t pid) {
  std::map<std::string, int> names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, count] : names) {
    out += (out.empty() ? "" : ", ") + name + (count > 1 ? " x" + std::to_string(count) : "");
  }
  return out;
}

// The `n` mappings of process `pid` with the most resident memory, each with
// its resident and its privately dirtied KiB.
std::string top_maps(pid_t pid, std::size_t n) {
  struct Map {
    std::string name;
    long rss = 0, dirty = 0;
  };
  std::map<std::string, Map> by_name;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Field lines start with a name and a colon; a mapping's first line with its range.
    if (!line.substr(0, line.find(' ')).ends_with(':')) {
      // A mapping's first line: its range, modes, offset, device, inode, name.
      std::istringstream f(line);
      std::string range, modes, offset, dev, inode, name;
      f >> range >> modes >> offset >> dev >> inode;
      std::getline(f, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      current = name.substr(name.rfind('/') + 1);
      by_name[current].name = current;
      continue;
    }
    if (line.starts_with("Rss:")) by_name[current].rss += std::stol(line.substr(4));
    if (line.starts_with("Private_Dirty:")) by_name[current].dirty += std::stol(line.substr(14));
  }
  std::vector<Map> maps;
  for (auto& [name, m] : by_name) maps.push_back(m);
  std::sort(maps.begin(), maps.end(), [](const Map& a, const Map& b) { return a.rss > b.rss; });
  std::string out;
  for (std::size_t i = 0; i < std::min(n, maps.size()); ++i) {
    out += "    " + maps[i].name + ": " + std::to_string(maps[i].rss) + " KiB resident, " +
           std::to_string(maps[i].dirty) + " KiB dirty\n";
  }
  return out;
}

// User and system CPU of process `pid` so far, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields from the state on: utime and stime are the 12th and 13th of them.
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stod(field);
    if (i == 13) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The address and key of the control endpoint from its control.json; empty
// when the file cannot be read.
std::pair<std::string, std::string> read_control(const std::filesystem::path& control_file) {
  std::ifstream in(control_file);
  const auto file = nlohmann::json::parse(in, nullptr, false);
  if (!file.is_object()) return {};
  return {file.value("address", ""), file.value("token", "")};
}

// The status call `n` times on one kept-alive connection, as a long-lived
// client makes it; the median in microseconds, or -1.
double median_status_keepalive_us(const std::string& address, const std::string& token, int n) {
  if (address.empty()) return -1;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address(address.substr(0, colon), ec),
                  static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))},
                 ec);
  if (ec) return -1;
  const std::string request = "GET /v1/status HTTP/1.1\r\nHost: " + address +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::vector<double> us;
  std::string buffer;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return -1;
    // Headers, then a body of Content-Length bytes.
    std::size_t end = std::string::npos, length = 0;
    for (;;) {
      if (end == std::string::npos && (end = buffer.find("\r\n\r\n")) != std::string::npos) {
        const auto at = buffer.find("Content-Length: ");
        if (at == std::string::npos || at > end) return -1;
        length = std::stoul(buffer.substr(at + 16));
        end += 4;
      }
      if (end != std::string::npos && buffer.size() >= end + length) break;
      char chunk[4096];
      const std::size_t got = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return -1;
      buffer.append(chunk, got);
    }
    buffer.erase(0, end + length);
    const auto stop = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// System calls the process makes, all threads, while `work` runs (strace's count).
long count_syscalls(pid_t pid, const std::function<void()>& work) {
  const std::string out = std::filesystem::temp_directory_path() /
                          ("tarnwick-bench-strace-" + std::to_string(::getpid()));
  const std::string cmd = "strace -f -c -q -o " + out + " -p " + std::to_string(pid) + " & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  long tracer = -1;
  if (std::fscanf(p, "%ld", &tracer) != 1) tracer = -1;
  ::pclose(p);
  if (tracer <= 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached
  work();
  ::kill(static_cast<pid_t>(tracer), SIGTERM);  // SIGINT is ignored in a background job
  for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(tracer), 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(out);
  long total = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" total") != std::string::npos) {
      std::istringstream f(line);
      double pct, secs, usecs;
      long calls;
      if (f >> pct >> secs >> usecs >> calls) total = calls;
    }
  }
  std::filesystem::remove(out);
  return total;
}

// The control endpoint's status call as the desktop makes it, timed `n` times;
// the median in microseconds.
double median_status_us(const std::string& address, const std::string& token, int n,
                        std::size_t* body_size = nullptr) {
  if (address.empty()) return -1;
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
    if (body_size) *body_size = reply->body.size();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// CPU time of process `pid` in microseconds, from its own CPU clock (in
// nanoseconds: a status call costs tens of microseconds).
double cpu_us(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

Calls measure_calls(pid_t server, const std::string& address, const std::string& token) {
  constexpr int kCalls = 400;
  Calls c;
  double before = cpu_us(server);
  c.new_us = median_status_us(address, token, kCalls);
  c.new_cpu_us = (cpu_us(server) - before) / kCalls;
  before = cpu_us(server);
  c.kept_us = median_status_keepalive_us(address, token, kCalls);
  c.kept_cpu_us = (cpu_us(server) - before) / kCalls;
  return c;
}

double median_of(std::vector<Calls> rounds, double Calls::*field) {
  if (rounds.empty()) return -1;
  std::sort(rounds.begin(), rounds.end(),
            [field](const Calls& a, const Calls& b) { return a.*field < b.*field; });
  return rounds[rounds.size() / 2].*field;
}

// The floor of the status call: this program again, as a minimal HTTP/1.1
// server on Boost.Asio (one thread, as the agent's) answering every request
// with a fixed body of the status's size and the status's headers.
class Floor {
 public:
  explicit Floor(std::size_t body_size) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string size = "--floor=" + std::to_string(body_size);
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(size.c_str()),
                          nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[32] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buf - 1 && (n = ::read(out[0], buf + got, 1)) > 0;) {
      if (buf[got++] == '\n') break;
    }
    ::close(out[0]);
    address_ = "127.0.0.1:" + std::to_string(std::atoi(buf));
  }
  ~Floor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

int serve_floor(std::size_t body_size) {
  const std::string body(body_size > 0 ? body_size - 1 : 0, 'x');
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: "
      "no-store\r\nContent-Length: " +
      std::to_string(body_size) + "\r\n\r\n" + body + "\n";
  tarnwick::bench::LoopbackServer server(
      [&](std::string_view, std::string_view) { return answer; });
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  server.run();
  return 0;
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
  // Connected and settled after 2 s; the CPU of the rest is the idle cost.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_start = process_cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(std::max(1, seconds - 2)));
  Memory m;
  m.cpu_per_cycle_us = (process_cpu_seconds(pid) - cpu_start) / std::max(1, seconds - 2) * 1e6;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) m.pss_kib = std::stol(line.substr(4));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) m.peak_kib = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) m.anon_kib = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) m.file_kib = std::stol(line.substr(8));
    if (line.starts_with("Threads:")) m.threads = std::stoi(line.substr(8));
  }
  m.thread_names = thread_names(pid);
  m.top_maps = top_maps(pid, 10);
  if (control && status_us) {
    const auto [address, token] = read_control(home / "tarnwick/control.json");
    std::size_t body_size = 0;
    *status_us = median_status_us(address, token, 20, &body_size);
    // The floor: a minimal server answering a body of the status's size.
    const Floor floor(body_size);
    for (int round = 0; round < 9; ++round) {
      m.agent_calls.push_back(measure_calls(pid, address, token));
      m.floor_calls.push_back(measure_calls(floor.pid(), floor.address(), token));
    }
    *status_us = median_of(m.agent_calls, &Calls::new_us);
    // The same calls again under strace, for the system calls each costs.
    const long calls = count_syscalls(pid, [&] { median_status_us(address, token, 200); });
    if (calls >= 0) m.syscalls_per_status = static_cast<double>(calls) / 200.0;
    const long kept = count_syscalls(pid, [&] { median_status_keepalive_us(address, token, 200); });
    if (kept >= 0) m.syscalls_per_status_keepalive = static_cast<double>(kept) / 200.0;
    const long floor_calls =
        count_syscalls(floor.pid(), [&] { median_status_us(floor.address(), token, 200); });
    if (floor_calls >= 0) m.floor_syscalls = static_cast<double>(floor_calls) / 200.0;
    const long floor_kept = count_syscalls(
        floor.pid(), [&] { median_status_keepalive_us(floor.address(), token, 200); });
    if (floor_kept >= 0) m.floor_syscalls_keepalive = static_cast<double>(floor_kept) / 200.0;
  }
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return m;
}

// 4: how soon `connect` dials: from the spawn of the agent to the first
// connection a listener standing in for the service accepts, the median of
// `runs`; and the baseline, a spawn of /bin/true to its reaping.
std::pair<double, double> measure_dial_ms(const tarnwick::testing::KeyringSession& keyring,
                                          int runs) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tarnwick-dial-" + std::to_string(::getpid()));
  std::vector<double> dials, spawns;
  for (int i = 0; i < runs; ++i) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    tarnwick::enroll::Identity identity;
    identity.Server = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    identity.DeviceID = "dev-dial";
    identity.Token = "twd_dial";
    identity.Name = "bench";
    if (!tarnwick::enroll::Save((home / "tarnwick/agent.json").string(), identity)) return {-1, -1};
    const std::string agent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
    tarnwick::testing::EnvChanges env = keyring.env();
    env["XDG_CONFIG_HOME"] = home.string();
    env["HOME"] = home.string();
    env["TARNWICK_SENTRY_DSN"] = "off";
    tarnwick::testing::SpawnArgs spawn({agent, "connect"}, env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, agent.c_str(), &actions, nullptr, spawn.argv(), spawn.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, -1};
    bool accepted = false;
    asio::ip::tcp::socket peer(io);
    listener.async_accept(peer, [&](const boost::system::error_code& ec) { accepted = !ec; });
    io.run_for(10s);
    const auto t1 = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!accepted) return {-1, -1};
    dials.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    const char* const argv[] = {"/bin/true", nullptr};
    const auto s0 = std::chrono::steady_clock::now();
    pid_t t = -1;
    if (posix_spawn(&t, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      return {-1, -1};
    ::waitpid(t, nullptr, 0);
    spawns.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
  }
  std::filesystem::remove_all(home);
  std::sort(dials.begin(), dials.end());
  std::sort(spawns.begin(), spawns.end());
  return {dials[dials.size() / 2], spawns[spawns.size() / 2]};
}

// The status call against its floor, measured in turn in the same run.
void print_control(const Memory& m) {
  std::printf("control endpoint, status call (medians of %zu rounds of 400 calls each way):\n",
              m.agent_calls.size());
  const struct {
    const char* way;
    double Calls::*time;
    double Calls::*cpu;
    double syscalls, floor_syscalls;
  } ways[] = {
      {"kept-alive connection", &Calls::kept_us, &Calls::kept_cpu_us,
       m.syscalls_per_status_keepalive, m.floor_syscalls_keepalive},
      {"new connection each", &Calls::new_us, &Calls::new_cpu_us, m.syscalls_per_status,
       m.floor_syscalls},
  };
  for (const auto& w : ways) {
    const double agent = median_of(m.agent_calls, w.time);
    const double floor = median_of(m.floor_calls, w.time);
    const double ratio = floor > 0 ? agent / floor : 0;
    std::printf(
        "  %-22s agent %7.1f us  floor %7.1f us  ratio %.2f (target <= 1.10) %s; server CPU "
        "per call: agent %.1f us, floor %.1f us; system calls per call: agent %.1f, floor "
        "%.1f\n",
        w.way, agent, floor, ratio, ratio > 0 && ratio <= 1.1 ? "met" : "MISSED",
        median_of(m.agent_calls, w.cpu), median_of(m.floor_calls, w.cpu), w.syscalls,
        w.floor_syscalls);
  }
  std::printf(
      "  (the floor: a minimal HTTP/1.1 server on Boost.Asio in a process of its own, one "
      "thread, answering a fixed body of the status's size)\n");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool control_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::max(1, std::atoi(argv[i] + 10));
    if (std::strncmp(argv[i], "--floor=", 8) == 0) return serve_floor(std::atol(argv[i] + 8));
    if (std::strcmp(argv[i], "--control-only") == 0) control_only = true;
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
  if (control_only) {
    const tarnwick::testing::KeyringSession keyring;
    if (!keyring.ok()) {
      std::fprintf(stderr, "no private keyring: %s\n", keyring.error().c_str());
      return 1;
    }
    keyring.apply();
    double status_us = -1;
    const Memory with_control =
        measure_agent_rss(e, keyring, std::min(seconds, 4), true, &status_us);
    for (const pid_t pid : {standin, standin_tls}) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    print_control(with_control);
    return 0;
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
  const Memory mem = measure_agent_rss(e, keyring, seconds);
  double status_us = -1;
  const Memory with_control =
      measure_agent_rss(e, keyring, std::min(seconds, 10), true, &status_us);
  const Memory over_tls = measure_agent_rss(e_tls, keyring, seconds);
  const auto [dial_ms, spawn_ms] = measure_dial_ms(keyring, 5);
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
      "tarnwick-agent connected: peak RSS %.1f MiB (target at most 7 MiB; an idle BOINC "
      "client 15.9 MiB: ratio %.2f)\n",
      mib(mem.peak_kib), mib(mem.peak_kib) / 15.9);
  std::printf(
      "  of which private memory %.1f MiB and mapped files (the program and its shared "
      "libraries) %.1f MiB\n",
      mib(mem.anon_kib), mib(mem.file_kib));
  std::printf("  PSS %.1f MiB; the largest mappings:\n%s", mib(mem.pss_kib), mem.top_maps.c_str());
  std::printf(
      "tarnwick-agent connect --control: peak RSS %.1f MiB (target at most 8 MiB); status call "
      "median %.0f us over 200 calls on loopback (target under 1000 us)\n",
      mib(with_control.peak_kib), status_us);
  std::printf("tarnwick-agent connected over wss: peak RSS %.1f MiB (target at most 9 MiB)\n",
              mib(over_tls.peak_kib));
  std::printf(
      "  of which private memory %.1f MiB and mapped files %.1f MiB; PSS %.1f MiB; the largest "
      "mappings:\n%s",
      mib(over_tls.anon_kib), mib(over_tls.file_kib), mib(over_tls.pss_kib),
      over_tls.top_maps.c_str());
  std::printf(
      "whole tarnwick-agent process at idle: %.1f us CPU per 1 s cycle over ws, %.1f us over "
      "wss (the link's cycle alone above: %.1f us); threads %d over ws, %d over wss (target at "
      "most 3; an idle BOINC client 2)\n",
      mem.cpu_per_cycle_us, over_tls.cpu_per_cycle_us, link * 1e6, mem.threads, over_tls.threads);
  std::printf("  threads over ws: %s; over wss: %s\n", mem.thread_names.c_str(),
              over_tls.thread_names.c_str());
  print_control(with_control);
  std::printf(
      "connect dials within %.0f ms of its start (median of 5; target 200 ms); starting and "
      "reaping /bin/true takes %.1f ms: ratio %.0f\n",
      dial_ms, spawn_ms, spawn_ms > 0 ? dial_ms / spawn_ms : 0.0);
#if defined(__SANITIZE_ADDRESS__)
  std::printf(
      "note: built with sanitizers, which inflate both figures; build without them to "
      "compare with the targets\n");
#endif
  return 0;
}
