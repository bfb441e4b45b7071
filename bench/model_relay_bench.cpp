// What the agent's chat relay adds to a streamed answer. A loopback scenario
// with the real runtime (scripts/setup-runtime) serving a tiny model:
//  1. the same request sent straight to the runtime: its time to the first
//     chunk and the gaps between chunks;
//  2. the request as the service sends it: an "infer" event over the device
//     session to the link, through the relay to the runtime, and every chunk
//     back on the WebSocket, timed by the stand-in from when it began to write
//     the call to when it read each answer (its own hops between the bench's
//     thread and its sockets are no part of the agent's time);
//  3. a call for a model nobody serves: the link's own part of a call;
//  4. the relay alone on the I/O threads, without the link: its first chunk;
//  5. four streams at once, both ways in turn, 121 times: chunks per
//     second (medians), and the median of each round's ratio;
//  6. in those same rounds, the least any relay could cost here: the four
//     calls read on one thread over plain sockets and epoll, each piece
//     written as one message to a peer on the stand-in's processors that
//     answers every one, as the service answers every push. Its ratio is
//     the ceiling for the agent's.
// Prints the added time to first chunk (target < 1 ms), the added gap per
// chunk at p50 (target < 0.2 ms) and p99, and the four-stream rate ratio
// (target >= 0.95).
// The processors are those the bench was given (sched_getaffinity, as taskset
// sets them): from 4 up, the stand-in keeps to the last two and the runtime,
// the agent and the direct calls share the rest, or the first N of it with
// --share=N (2: the runtime and the agent on the same 2 processors).
//   model_relay_bench [rounds, default 20] [--share=N]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/cmd/tarnwick-agent/inference_port.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/link/link.hpp"
#include "agent/models/models.hpp"
#include "base/async.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/secret.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tarnwick::base::Context;
namespace standin = tarnwick::testing::standin;

namespace {

const char* const kBody =
    R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":48,"temperature":0,"seed":1,"ignore_eos":true})";

// Arrival times of one stream's chunks, from the moment it was asked for.
struct Timed {
  std::vector<double> at_ms;
  double done_ms = 0;  // the final answer
  // Through the agent: the first chunk as the bench's own thread saw it,
  // from its call to push, with the stand-in's way to and from its sockets.
  double seen_first_ms = 0;
  double start_ms = 0;  // when its call's frame was written, after the first call's
};

// The calling thread's CPU time.
double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Timed direct(int port, const std::string& key) {
  const tarnwick::base::http::Client client;
  Timed out;
  std::string line;
  const auto t0 = Clock::now();
  tarnwick::base::http::Request r{
      .method = "POST",
      .url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port),
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}}};
  json body = json::parse(kBody);
  body["stream"] = true;
  r.body = body.dump();
  r.on_body = [&](std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("data: {", 0) == 0) out.at_ms.push_back(ms_since(t0));
      // The relay stops at "[DONE]" too.
      if (line.rfind("data: [DONE]", 0) == 0) return false;
      line.clear();
    }
    return true;
  };
  (void)client.send(Context::background(), r);
  return out;
}

class Agent {
 public:
  Agent(standin::Standin& s, std::string device) : s_(s), device_(std::move(device)) {}
  // Pushes the calls and waits for all their answers.
  // Times are the stand-in's: from when it began to write a call's frame to
  // when it read each answer off the connection, as a service on another
  // machine would see them.
  std::vector<Timed> streams(const std::vector<std::string>& ids, const std::string& model = "m") {
    // Where this call's frames start, read in place: a copy of the channel
    // would grow with every round.
    std::size_t from = 0, pushed_from = 0;
    s_.wait_channel(
        device_,
        [&](const standin::ChannelState& st) {
          from = st.frames.size();
          pushed_from = st.pushed.size();
          return true;
        },
        0ms);
    std::vector<Timed> out(ids.size());
    std::vector<Clock::time_point> written(ids.size());
    std::vector<std::vector<Clock::time_point>> chunk_at(ids.size());
    std::vector<Clock::time_point> done_at(ids.size());
    const auto t0 = Clock::now();
    for (const auto& id : ids) {
      (void)s_.push(
          device_, "infer",
          fmt::format(R"({{"id":"{}","model":"{}","body":{},"stream":true}})", id, model, kBody));
    }
    std::size_t seen = from;
    std::size_t answered = 0;
    s_.wait_channel(
        device_,
        [&](const standin::ChannelState& st) {
          const double now = ms_since(t0);
          for (; seen < st.frames.size(); ++seen) {
            const auto& f = st.frames[seen];
            if (f.event != "infer_chunk" && f.event != "infer_result") continue;
            const auto id = json::parse(f.payload).value("id", "");
            const auto k = std::find(ids.begin(), ids.end(), id) - ids.begin();
            if (k == static_cast<long>(ids.size())) continue;
            if (f.event == "infer_chunk") {
              if (chunk_at[k].empty()) out[k].seen_first_ms = now;
              chunk_at[k].push_back(f.received_at);
            } else {
              done_at[k] = f.received_at;
              ++answered;
            }
          }
          if (answered < ids.size()) return false;
          // The calls' frames, written in the order they were pushed.
          for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::size_t i = pushed_from + k;
            written[k] = i < st.pushed.size() ? st.pushed[i].written_at : t0;
          }
          return true;
        },
        120000ms);
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    for (std::size_t k = 0; k < ids.size(); ++k) {
      for (const auto at : chunk_at[k]) out[k].at_ms.push_back(ms(written[k], at));
      out[k].done_ms = ms(written[k], done_at[k]);
      out[k].start_ms = ms(written[0], written[k]);
    }
    return out;
  }

 private:
  standin::Standin& s_;
  std::string device_;
};

constexpr int kFourRounds = 121;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void gaps(const Timed& t, std::vector<double>& into) {
  for (std::size_t i = 1; i < t.at_ms.size(); ++i) into.push_back(t.at_ms[i] - t.at_ms[i - 1]);
}

// The floor: a relay with nothing but the system calls it cannot do without.
// The peer answers each message it reads, one write per message.
class BareRelay {
 public:
  // Starts the answering peer on `apart`'s processors.
  explicit BareRelay(const cpu_set_t& apart) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    peer_ = std::thread([this, apart] {
      ::sched_setaffinity(0, sizeof apart, &apart);
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      no_delay(fd);
      static const char kAnswer[] =
          R"(["1","2","device:x","phx_reply",{"status":"ok","response":{}}])"
          "\n";
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') (void)!::write(fd, kAnswer, sizeof kAnswer - 1);
        }
      }
      ::close(fd);
    });
    out_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(out_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    no_delay(out_);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kOut;
    ok_ = connected && ::epoll_ctl(ep_, EPOLL_CTL_ADD, out_, &ev) == 0;
  }
  // Whether the peer is connected: a bare relay writing nowhere measures nothing.
  bool ok() const { return ok_; }
  ~BareRelay() {
    ::shutdown(out_, SHUT_RDWR);
    ::close(out_);
    ::shutdown(listener_, SHUT_RDWR);  // a peer still in accept
    if (peer_.joinable()) peer_.join();
    ::close(listener_);
    ::close(ep_);
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  struct Round {
    std::size_t pieces = 0;
    double seconds = 0;
    double cpu_us = 0;
  };

  // Four streamed calls at once, on a thread of its own.
  Round four(int port, const std::string& key) {
    Round out;
    // Made before the clocks start: it is no part of relaying.
    json body = json::parse(kBody);
    body["stream"] = true;
    const std::string b = body.dump();
    const std::string request = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        port, key, b.size(), b);
    std::thread([&] {
      const double cpu0 = thread_cpu_us();
      const auto t0 = Clock::now();
      struct Call {
        int fd = -1;
        std::string line;
        bool done = false;
      } calls[4];
      for (std::uint64_t i = 0; i < 4; ++i) {
        calls[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(port);
        if (::connect(calls[i].fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::write(calls[i].fd, request.data(), request.size()) !=
                static_cast<ssize_t>(request.size())) {
          calls[i].done = true;
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, calls[i].fd, &ev);
      }
      const auto left = [&] {
        return std::count_if(std::begin(calls), std::end(calls),
                             [](const Call& c) { return !c.done; });
      };
      char buf[16384];
      std::string message;
      while (left() > 0) {
        epoll_event evs[8];
        const int n = ::epoll_wait(ep_, evs, 8, 10000);
        if (n <= 0) break;
        for (int k = 0; k < n; ++k) {
          if (evs[k].data.u64 == kOut) {
            (void)!::read(out_, buf, sizeof buf);  // the answers
            continue;
          }
          Call& c = calls[evs[k].data.u64];
          const ssize_t got = ::read(c.fd, buf, sizeof buf);
          for (ssize_t i = 0; i < got && !c.done; ++i) {
            if (buf[i] != '\n') {
              c.line += buf[i];
              continue;
            }
            if (c.line.rfind("data: {", 0) == 0) {
              ++out.pieces;
              message = R"(["1","3","device:x","infer_chunk",{"id":"c","data":[)";
              message.append(c.line, 6);
              message += "]}]\n";
              (void)!::write(out_, message.data(), message.size());
            }
            if (c.line.rfind("data: [DONE]", 0) == 0) c.done = true;
            c.line.clear();
          }
          if (got <= 0) c.done = true;
          if (c.done) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        }
      }
      for (auto& c : calls) {
        if (c.fd >= 0) ::close(c.fd);
      }
      out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      out.cpu_us = thread_cpu_us() - cpu0;
    }).join();
    return out;
  }

 private:
  static constexpr std::uint64_t kOut = ~std::uint64_t{0};
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  static void no_delay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  int listener_ = -1;
  int out_ = -1;
  int ep_ = -1;
  bool ok_ = false;
  std::thread peer_;
};

tarnwick::base::async::Task<void> run_link(tarnwick::link::Client* c, Context ctx,
                                           std::promise<tarnwick::base::Status>* done) {
  done->set_value(co_await c->Run(std::move(ctx)));
}

}  // namespace

// The runtime, stopped with the bench: SIGTERM and SIGINT take it down too.
volatile pid_t runtime_group = -1;
extern "C" void on_stop(int sig) {
  if (runtime_group > 0) ::kill(-runtime_group, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int main(int argc, char** argv) {
  int rounds = 20;
  int share = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--share=", 8) == 0) {
      share = std::atoi(argv[i] + 8);
    } else {
      rounds = std::atoi(argv[i]);
    }
  }
  const char* cache = std::getenv("TARNWICK_RUNTIME_CACHE");
  const std::string home =
      cache && *cache ? cache : std::string(std::getenv("HOME")) + "/.cache/tarnwick/llama";
  const std::string program = home + "/bin/llama-server";
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: run scripts/setup-runtime\n", program.c_str());
    return 1;
  }
  std::string dir = "/tmp/model-relay-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  const std::string model = dir + "/tiny.gguf";
  const auto made = tarnwick::testing::run_program(
      {"/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/testing/modelstore/tiny_model.py",
       home + "/src", model});
  if (made.status != 0) {
    std::fprintf(stderr, "the tiny model could not be made: %s\n", made.err.c_str());
    return 1;
  }
  const std::string key = tarnwick::base::random_hex(32);
  (void)tarnwick::base::write_file_atomic(dir + "/key", key + "\n");
  int port = 0;
  {
    // A port the system picks, given to the runtime a moment later.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  // The stand-in plays the service, which runs on another machine: from 4
  // processors up, its threads keep to the last two, and the runtime, the
  // agent and the direct calls to the rest, where their sharing is part of
  // what is measured.
  cpu_set_t given;
  CPU_ZERO(&given);
  if (::sched_getaffinity(0, sizeof given, &given) != 0) return 1;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &given)) cpus.push_back(c);
  }
  const int processors = static_cast<int>(cpus.size());
  cpu_set_t apart, rest;
  CPU_ZERO(&apart);
  CPU_ZERO(&rest);
  const bool keep_apart = processors >= 4;
  const int shared =
      keep_apart ? (share > 0 ? std::min(share, processors - 2) : processors - 2) : processors;
  for (int i = 0; i < processors; ++i) {
    if (i >= processors - 2) {
      CPU_SET(cpus[i], &apart);
    } else if (i < shared) {
      CPU_SET(cpus[i], &rest);
    }
  }
  std::string placed;
  for (int i = 0; i < shared; ++i) placed += (i ? "," : "") + std::to_string(cpus[i]);
  std::printf("runtime, agent and direct calls on processors %s%s\n", placed.c_str(),
              keep_apart ? "; the stand-in on the last two given" : "");
  if (keep_apart) ::sched_setaffinity(0, sizeof rest, &rest);
  tarnwick::base::ChildSpec spec;
  spec.argv = {
      program,   "-m", model, "--host", "127.0.0.1",      "--port",     std::to_string(port),
      "--alias", "m",  "-c",  "2048",   "--api-key-file", dir + "/key", "-np",
      "4",       "-t", "2"};
  spec.out = spec.err = tarnwick::base::Stream::null;
  ::signal(SIGTERM, on_stop);
  ::signal(SIGINT, on_stop);
  auto runtime_child = tarnwick::base::Child::start(spec);
  if (!runtime_child) return 1;
  runtime_group = runtime_child->pid();
  const tarnwick::base::http::Client probe(
      tarnwick::base::http::Options{.timeout = std::chrono::seconds(2)});
  for (int i = 0; i < 600; ++i) {
    auto h =
        probe.send(Context::background(), {.url = fmt::format("http://127.0.0.1:{}/health", port)});
    if (h && h->status == 200) break;
    std::this_thread::sleep_for(50ms);
  }

  // The agent: the link joined to the stand-in, the relay to the runtime as an
  // owner's model.
  if (keep_apart) ::sched_setaffinity(0, sizeof apart, &apart);
  standin::Standin service;
  const bool started = static_cast<bool>(service.start());
  if (keep_apart) ::sched_setaffinity(0, sizeof rest, &rest);
  if (!started) return 1;
  const tarnwick::base::http::Client http(
      tarnwick::base::http::Options{.timeout = std::chrono::seconds(10)});
  auto id = tarnwick::enroll::Redeem(Context::background(), http, service.base_url(),
                                     service.issue_code(), "rig", std::nullopt);
  if (!id) return 1;
  auto owner = tarnwick::models::Set::Of(
      "bench", {{"m", fmt::format("http://127.0.0.1:{}", port), "", 0, dir + "/key"}});
  if (!owner) return 1;
  // One I/O thread, as tarnwick-agent runs.
  tarnwick::base::async::Runtime runtime(1, 4);
  tarnwick::link::Ports ports;
  ports.Inference = std::make_shared<tarnwick::agentcmd::InferencePort>(nullptr, *owner, nullptr);
  tarnwick::link::Timing timing;
  tarnwick::link::Client client({id->Server, id->DeviceID, id->Token}, ports, timing,
                                &runtime.pool());
  const Context ctx = Context::background().with_cancel();
  std::promise<tarnwick::base::Status> done;
  tarnwick::base::async::spawn(runtime.executor(), run_link(&client, ctx, &done), "bench");
  if (!service.wait_joined(id->DeviceID, 10000ms)) {
    std::fprintf(stderr, "the link did not join\n");
    return 1;
  }
  Agent agent(service, id->DeviceID);

  // Warm both paths once.
  direct(port, key);
  agent.streams({"warm"});

  std::vector<double> first_direct, first_agent, seen_first, gap_direct, gap_agent;
  for (int r = 0; r < rounds; ++r) {
    const auto d = direct(port, key);
    const auto a = agent.streams({"r" + std::to_string(r)})[0];
    if (!d.at_ms.empty()) first_direct.push_back(d.at_ms[0]);
    if (!a.at_ms.empty()) {
      first_agent.push_back(a.at_ms[0]);
      seen_first.push_back(a.seen_first_ms);
    }
    gaps(d, gap_direct);
    gaps(a, gap_agent);
  }

  // The link's own part: a call for a model nobody serves, answered at once
  // without a model server.
  std::vector<double> unserved;
  for (int r = 0; r < rounds; ++r) {
    unserved.push_back(agent.streams({"u" + std::to_string(r)}, "nobody")[0].done_ms);
  }

  // The relay's own part: the same call on the I/O threads, no link around it.
  std::vector<double> relay_first;
  for (int r = 0; r < rounds; ++r) {
    double first = 0;
    const auto t0 = Clock::now();
    const tarnwick::models::Emit emit = [&](const std::string&) -> tarnwick::base::Status {
      if (first == 0) first = ms_since(t0);
      return {};
    };
    boost::asio::co_spawn(runtime.executor(), owner->Relay(Context::background(), "m", kBody, emit),
                          boost::asio::use_future)
        .get();
    relay_first.push_back(first);
  }

  // Four at once, both ways in turn, 121 times, the way that goes first
  // changing each time: one round of four lasts some 70 ms, and the runtime's
  // own pace moves by a tenth from one round to the next; the medians are
  // printed.
  std::vector<double> rates_direct, rates_agent;
  const auto four_direct = [&] {
    const auto t0 = Clock::now();
    std::vector<std::future<Timed>> four;
    for (int i = 0; i < 4; ++i) four.push_back(std::async(std::launch::async, direct, port, key));
    std::size_t chunks = 0;
    for (auto& f : four) chunks += f.get().at_ms.size();
    rates_direct.push_back(chunks / (ms_since(t0) / 1000));
  };
  std::size_t last_chunks = 0;
  const auto four_agent = [&](int r) {
    std::size_t chunks = 0;
    double span_ms = 0;
    const std::string round = std::to_string(r);
    for (const auto& t :
         agent.streams({"c1-" + round, "c2-" + round, "c3-" + round, "c4-" + round})) {
      chunks += t.at_ms.size();
      span_ms = std::max(span_ms, t.start_ms + t.done_ms);
    }
    rates_agent.push_back(chunks / (span_ms / 1000));
    last_chunks = chunks;
  };

  // The agent's I/O thread: its CPU clock and its id, read on it.
  const auto on_io = [&](auto fn) {
    return boost::asio::post(runtime.executor(), boost::asio::use_future(fn)).get();
  };
  const auto io_cpu_us = [&] { return on_io(thread_cpu_us); };
  const pid_t io_tid = on_io([] { return static_cast<pid_t>(::gettid()); });
  double agent_cpu_us = 0;
  std::size_t agent_pieces = 0;
  const auto four_agent_counted = [&](int r) {
    const double before = io_cpu_us();
    const std::size_t had = rates_agent.size();
    four_agent(r);
    agent_cpu_us += io_cpu_us() - before;
    if (rates_agent.size() > had) agent_pieces += last_chunks;
  };

  // The bare relay beside them, the direct calls always between the two.
  BareRelay bare(keep_apart ? apart : rest);
  if (!bare.ok()) {
    std::fprintf(stderr, "the bare relay's peer could not be reached\n");
    return 1;
  }
  std::vector<double> rates_bare;
  double bare_cpu_us = 0;
  std::size_t bare_pieces = 0;
  const auto four_bare = [&] {
    const auto b = bare.four(port, key);
    rates_bare.push_back(b.pieces / std::max(b.seconds, 1e-9));
    bare_cpu_us += b.cpu_us;
    bare_pieces += b.pieces;
  };
  for (int r = 0; r < kFourRounds; ++r) {
    if (r % 2 == 0) {
      four_bare();
      four_direct();
      four_agent_counted(r);
    } else {
      four_agent_counted(r);
      four_direct();
      four_bare();
    }
  }
  // The I/O thread's system calls per piece, under strace, for a few more rounds.
  double syscalls_per_piece = -1;
  std::string syscall_table;
  {
    const std::string out = dir + "/strace";
    const std::string cmd =
        "strace -c -q -o " + out + " -p " + std::to_string(io_tid) + " & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    long tracer = -1;
    if (p && std::fscanf(p, "%ld", &tracer) != 1) tracer = -1;
    if (p) ::pclose(p);
    if (tracer > 0) {
      std::this_thread::sleep_for(500ms);
      std::size_t pieces = 0;
      for (int r = 0; r < 10; ++r) {
        four_agent(kFourRounds + r);
        pieces += last_chunks;
      }
      rates_agent.resize(kFourRounds);
      ::kill(static_cast<pid_t>(tracer), SIGTERM);
      for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(tracer), 0) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        double pct, secs;
        long usecs, calls;
        std::string name;
        if (!(f >> pct >> secs >> usecs >> calls)) continue;
        std::string errors_or_name;
        f >> errors_or_name;
        if (!(f >> name)) name = errors_or_name;
        if (name == "total") {
          syscalls_per_piece = static_cast<double>(calls) / std::max<std::size_t>(pieces, 1);
        } else {
          syscall_table += fmt::format(
              " {} {:.2f}", name, static_cast<double>(calls) / std::max<std::size_t>(pieces, 1));
        }
      }
    }
  }
  const double rate_direct = pct(rates_direct, 0.5);
  const double rate_agent = pct(rates_agent, 0.5);

  const double added_first = pct(first_agent, 0.5) - pct(first_direct, 0.5);
  const double added_p50 = pct(gap_agent, 0.5) - pct(gap_direct, 0.5);
  const double added_p99 = pct(gap_agent, 0.99) - pct(gap_direct, 0.99);
  std::printf("rounds %d, chunks per stream %zu\n", rounds,
              gap_direct.size() / std::max(rounds, 1) + 1);
  std::printf(
      "first chunk    direct %8.3f ms  agent %8.3f ms  added %7.3f ms  target < 1.000  %s\n",
      pct(first_direct, 0.5), pct(first_agent, 0.5), added_first,
      added_first < 1 ? "met" : "MISSED");
  std::printf(
      "               (the agent's, as the stand-in's socket saw it; from the bench's own thread, "
      "with the stand-in's hops: %.3f ms)\n",
      pct(seen_first, 0.5));
  std::printf(
      "gap p50        direct %8.3f ms  agent %8.3f ms  added %7.3f ms  target < 0.200  %s\n",
      pct(gap_direct, 0.5), pct(gap_agent, 0.5), added_p50, added_p50 < 0.2 ? "met" : "MISSED");
  std::printf("gap p99        direct %8.3f ms  agent %8.3f ms  added %7.3f ms\n",
              pct(gap_direct, 0.99), pct(gap_agent, 0.99), added_p99);
  std::printf("unserved call   answered through the link in %.3f ms (p50; no model server)\n",
              pct(unserved, 0.5));
  std::printf("relay alone    first chunk %.3f ms (p50; on the I/O threads, without the link)\n",
              pct(relay_first, 0.5));
  // Each round's two ways side by side, so that the runtime's drift from one
  // round to the next falls out of the ratio.
  const auto median_ratio = [&](const std::vector<double>& rates) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < rates_direct.size() && r < rates.size(); ++r) {
      ratios.push_back(rates[r] / rates_direct[r]);
    }
    return pct(ratios, 0.5);
  };
  const double ratio = median_ratio(rates_agent);
  std::printf(
      "four streams   direct %8.1f /s  agent %8.1f /s  ratio  %6.3f    target >= 0.95  %s"
      "  (medians of %d rounds; the ratio of each round's pair)\n",
      rate_direct, rate_agent, ratio, ratio >= 0.95 ? "met" : "MISSED", kFourRounds);

  std::printf(
      "bare relay     %8.1f /s  ratio  %6.3f  %.1f us CPU per piece  (epoll and plain sockets, "
      "an answer per piece: the most any relay reaches here)\n",
      pct(rates_bare, 0.5), median_ratio(rates_bare),
      bare_cpu_us / std::max<std::size_t>(bare_pieces, 1));
  std::printf(
      "agent's I/O thread  %.1f us CPU per relayed piece (over the four-stream rounds); %.2f "
      "system calls per piece:%s\n",
      agent_cpu_us / std::max<std::size_t>(agent_pieces, 1), syscalls_per_piece,
      syscall_table.c_str());

  ctx.cancel();
  done.get_future().wait_for(10s);
  runtime.stop();
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
