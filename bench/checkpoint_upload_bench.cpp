// Hand-in of a large checkpoint through the upload link (the agent's hash,
// announcement, streamed PUT and "stored" report), against `curl
// --upload-file` of the same file to the same stand-in storage in the same
// run, and the agent's resident memory while it hands the file in.
//   checkpoint_upload_bench [MiB, default 256] [folder, default /var/tmp]
// Prints both rates, their ratio against its target (>= 0.9) and the RSS above
// idle during the hand-in (target < 8 MiB: the file streams, it is never held).
// In a sanitizer build run it with ASAN_OPTIONS=quarantine_size_mb=0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/enroll/enroll.hpp"
#include "agent/jobrun/jobrun.hpp"
#include "base/http.hpp"
#include "bench/bench_tools.hpp"
#include "testing/standin/standin.hpp"
#include "testing/standin/storage.hpp"
#include "testing/tools/process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

using tarnwick::bench::rss_kib;

// The stand-in in a process of its own, so that neither its work nor its
// memory is counted as the agent's. Answers "BASE\nSTORAGE\nDEVICE\nTOKEN\n".
pid_t start_standin(std::vector<std::string>& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    tarnwick::testing::standin::Standin standin;
    if (!standin.start()) _exit(1);
    const tarnwick::base::http::Client http(tarnwick::base::http::Options{.timeout = 10s});
    auto id =
        tarnwick::enroll::Redeem(tarnwick::base::Context::background(), http, standin.base_url(),
                                 standin.issue_code(), "bench", std::nullopt);
    if (!id) _exit(1);
    const std::string line = standin.base_url() + "\n" + standin.storage().base_url() + "\n" +
                             id->DeviceID + "\n" + id->Token + "\n";
    (void)!::write(fds[1], line.data(), line.size());
    ::pause();
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n;
       std::count(got.begin(), got.end(), '\n') < 4 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, n);
  }
  ::close(fds[0]);
  for (std::size_t at = 0, lf; (lf = got.find('\n', at)) != std::string::npos; at = lf + 1) {
    out.push_back(got.substr(at, lf - at));
  }
  return out.size() == 4 ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::string base = argc > 2 ? argv[2] : "/var/tmp";
  const std::uint64_t size = mib << 20;
  std::string dir = base + "/checkpoint-upload-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string file = dir + "/ckpt-1.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::vector<std::string> peer;
  const pid_t server = start_standin(peer);
  if (server < 0) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  const std::string job = "bench-job";
  const tarnwick::base::http::Client http;
  (void)http.send(tarnwick::base::Context::background(),
                  {.method = "POST",
                   .url = peer[0] + "/standin/jobs/" + job,
                   .body = json{{"files", json::object()}}.dump()});

  tarnwick::jobrun::Runner runner;
  runner.Server = peer[0];
  runner.DeviceID = peer[2];
  runner.Token = peer[3];
  runner.HTTP = std::make_shared<tarnwick::base::http::Client>(
      tarnwick::base::http::Options{.timeout = 300s, .no_proxy = true});

  // Each side twice, alternating, the better of its two runs kept: the file
  // is in the page cache for both.
  double curl_s = 1e9, agent_s = 1e9;
  long idle = 0, peak = 0;
  for (int round = 0; round < 2; ++round) {
    auto t0 = Clock::now();
    const auto ran = tarnwick::testing::run_program(
        {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", "--upload-file", file,
         peer[1] + "/upload/" + job + "/curl-" + std::to_string(round)});
    curl_s = std::min(curl_s, std::chrono::duration<double>(Clock::now() - t0).count());
    if (ran.status != 0) {
      std::fprintf(stderr, "curl failed: %s\n", ran.err.c_str());
      return 1;
    }

    tarnwick::jobrun::Checkpoints checkpoints(runner, job + "-" + std::to_string(round));
    (void)http.send(tarnwick::base::Context::background(),
                    {.method = "POST",
                     .url = peer[0] + "/standin/jobs/" + job + "-" + std::to_string(round),
                     .body = json{{"files", json::object()}}.dump()});
    idle = rss_kib();
    std::atomic<long> top = idle;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
      while (!done) {
        top = std::max(top.load(), rss_kib());
        std::this_thread::sleep_for(10ms);
      }
    });
    t0 = Clock::now();
    checkpoints.sweep(dir, true);
    agent_s = std::min(agent_s, std::chrono::duration<double>(Clock::now() - t0).count());
    done = true;
    sampler.join();
    peak = std::max(peak, top.load() - idle);
    if (!checkpoints.handedIn().contains("ckpt-1.bin")) {
      std::fprintf(stderr, "the checkpoint was not handed in\n");
      return 1;
    }
  }
  const double mb = static_cast<double>(size) / (1 << 20);
  const double ratio = curl_s / agent_s;
  const double above = static_cast<double>(peak) / 1024;
  std::printf("checkpoint               %8.0f MiB\n", mb);
  std::printf("curl --upload-file       %8.1f MiB/s\n", mb / curl_s);
  std::printf("agent hand-in            %8.1f MiB/s (hash, announce, PUT, stored)\n", mb / agent_s);
  std::printf("agent / curl             %8.2f   target >= 0.90  %s\n", ratio,
              ratio >= 0.9 ? "met" : "MISSED");
  std::printf("RSS above idle (peak)    %8.2f MiB target <  8.00  %s\n", above,
              above < 8 ? "met" : "MISSED");
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
