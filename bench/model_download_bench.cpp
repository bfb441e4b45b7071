// Download and verification of a hosted model's file from the loopback HTTPS
// download host, against `curl -s URL | sha256sum` and the fair peer
// `curl -s URL | tee FILE | sha256sum` (the same bytes written and hashed) of
// the same file in the same run, and the agent's resident memory while it
// downloads.
//   model_download_bench [MiB, default 1024] [folder, default /var/tmp]
// Prints the rates, the ratios against their targets (>= 0.95 of the fair
// peer, >= 0.9 of the one without the file), and the RSS
// above idle: its peak, and its growth once the transfer runs (target < 4 MiB:
// the file streams to disk). In a sanitizer build run it with
// ASAN_OPTIONS=quarantine_size_mb=0, or the allocator's quarantine is counted.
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
#include <string>
#include <thread>

#include "agent/modelhost/modelhost.hpp"
#include "base/files.hpp"
#include "bench/bench_tools.hpp"
#include "testing/modelstore/modelstore.hpp"
#include "testing/tools/process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace mh = tarnwick::modelhost;
namespace ms = tarnwick::testing::modelstore;

namespace {

using tarnwick::bench::rss_kib;

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string base = argc > 2 ? argv[2] : "/var/tmp";
  const std::uint64_t size = mib << 20;
  std::string dir = base + "/model-download-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  (void)tarnwick::base::make_dirs(dir + "/ca");
  // The download host runs in a process of its own, so that neither its work
  // nor its memory is counted as the agent's.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(pipe_fds[0]);
    auto store = ms::DownloadHost::start(dir + "/ca");
    if (!store) _exit(1);
    (*store)->put_pattern("/big.gguf", 7, size);
    const std::string line = (*store)->url("/big.gguf") + "\n" + (*store)->ca_file() + "\n";
    (void)!::write(pipe_fds[1], line.data(), line.size());
    ::pause();
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string announced;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    announced.append(buf, n);
    if (std::count(announced.begin(), announced.end(), '\n') >= 2) break;
  }
  const auto lf = announced.find('\n');
  if (lf == std::string::npos) {
    std::fprintf(stderr, "the download host did not start\n");
    return 1;
  }
  const std::string url = announced.substr(0, lf);
  const std::string ca = announced.substr(lf + 1, announced.find('\n', lf + 1) - lf - 1);

  // The peers, in a shell: curl and sha256sum alone, and with the same bytes
  // written to a file beside the models as the agent does (the fair one).
  const auto peer = [&](const std::string& pipeline, std::string* digest) -> double {
    const auto t0 = Clock::now();
    const auto ran = tarnwick::testing::run_program({"/bin/sh", "-c", pipeline});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ran.status != 0 || ran.out.size() < 64) {
      std::fprintf(stderr, "%s failed: %s\n", pipeline.c_str(), ran.err.c_str());
      return -1;
    }
    if (digest) *digest = ran.out.substr(0, 64);
    return s;
  };
  const std::string fetch = "curl -s --cacert '" + ca + "' '" + url + "'";
  const std::string teed = dir + "/teed.gguf";
  std::string digest;
  const double curl_s = peer(fetch + " | sha256sum", &digest);
  const double tee_s = peer(fetch + " | tee '" + teed + "' | sha256sum", nullptr);
  (void)tarnwick::base::remove_file(teed);
  if (curl_s < 0 || tee_s < 0) return 1;
  auto t0 = Clock::now();

  mh::Host host;
  host.Dir = dir + "/models";
  host.Runtime = "/bin/sleep";  // never healthy; the figure ends at "starting"
  host.AllowedHosts = {"localhost"};
  host.CAFile = ca;
  host.Progress = 1s;
  if (auto started = host.Start(tarnwick::base::Context::background()); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  const long idle = rss_kib();
  std::atomic<long> peak = idle;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(20ms);
    }
  });
  t0 = Clock::now();
  if (auto ok = host.Install({"big", url, digest, static_cast<std::int64_t>(size), 0}); !ok) {
    std::fprintf(stderr, "refused: %s\n", ok.error().message().c_str());
    return 1;
  }
  std::string state;
  long early = 0;  // the RSS once a tenth is in: what the transfer itself set up
  while (true) {
    const auto r = host.Report();
    state = r.installs.at(0).state;
    if (early == 0 && r.installs.at(0).done_bytes > static_cast<std::int64_t>(size / 10)) {
      early = rss_kib();
    }
    if (state != "downloading" && state != "verifying") break;
    std::this_thread::sleep_for(5ms);
  }
  const double agent_s = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  if (state != "starting") {
    std::fprintf(stderr, "the download ended %s: %s\n", state.c_str(),
                 host.Report().installs.at(0).detail.c_str());
    return 1;
  }
  const double mb = static_cast<double>(size) / (1 << 20);
  const double agent_rate = mb / agent_s;
  const double to_curl = agent_rate / (mb / curl_s);
  const double to_tee = agent_rate / (mb / tee_s);
  std::printf("file                          %8.0f MiB\n", mb);
  std::printf("curl | sha256sum              %8.1f MiB/s\n", mb / curl_s);
  std::printf("curl | tee FILE | sha256sum   %8.1f MiB/s\n", mb / tee_s);
  std::printf("agent download + verify       %8.1f MiB/s\n", agent_rate);
  std::printf("agent / curl | tee | sha256sum %7.2f   target >= 0.95  %s\n", to_tee,
              to_tee >= 0.95 ? "met" : "MISSED");
  std::printf("agent / curl | sha256sum      %8.2f   target >= 0.90  %s\n", to_curl,
              to_curl >= 0.9 ? "met" : "MISSED");
  const double above = static_cast<double>(peak - idle) / 1024;
  const double growth = static_cast<double>(peak - early) / 1024;
  std::printf("RSS above idle (peak)    %8.2f MiB (TLS and transfer set-up included)\n", above);
  std::printf("RSS growth after 10%%     %8.2f MiB target <  4.00  %s\n", growth,
              growth < 4 ? "met" : "MISSED");
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
