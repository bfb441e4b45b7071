// The run verb: one signed job from the command line, boxed or in the open.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/cmd/tarnwick-agent/verbs.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/guard/box.hpp"

namespace tarnwick::agentcmd {

namespace {

// Exit status when the job's time limit ended it.
constexpr int kTimedOut = 124;

// Why the run ended, for the line that says so.
const char* stoppedBy(int sig) {
  switch (sig) {
    case SIGINT:
      return "an interrupt";
    case SIGTERM:
      return "a termination request";
    case SIGHUP:
      return "a hang-up";
    case SIGQUIT:
      return "a quit request";
    case SIGPIPE:
      return "a broken pipe";
    default:
      return "a signal";
  }
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

}  // namespace

Exit RunJob(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet flags("run", err);
  auto& manifest = flags.String("manifest", "", "the signed manifest the server sent");
  auto& dir = flags.String("dir", "", "the folder holding the job's files");
  auto& device = flags.String("device", "", "this device's id (default: from the saved identity)");
  auto& server_key = flags.String("server-key", "", "the server's public signing key, hex");
  auto& python = flags.String("python", "python3", "the interpreter to run the job with");
  auto& identity = flags.String("identity", "", "where the identity is kept");
  auto& no_isolation = flags.Bool("no-isolation", false,
                                  "run the job in the open, not boxed in: only for your own code");
  auto& keep_code =
      flags.Bool("keep-code", false, "leave the job's code folder in place afterwards");
  if (auto status = parse(flags, args)) return *status;

  std::string device_id = device;
  if (device_id.empty()) {
    auto path = identity_path(identity);
    if (!path) return failure("no --device given and no saved identity: " + path.error());
    auto loaded = enroll::Load(*path);
    if (!loaded) {
      return failure("no --device given and no saved identity: " + loaded.error().message());
    }
    device_id = loaded->DeviceID;
  }
  const auto key = from_hex(server_key);
  if (!key) return failure("server key is not hex");
  std::ifstream in(manifest, std::ios::binary);
  std::stringstream envelope;
  if (!in || !(envelope << in.rdbuf())) {
    return failure("cannot read the manifest: " +
                   std::string(manifest.empty() ? "no --manifest given" : std::strerror(errno)));
  }

  guard::RunOptions options;
  options.DeviceID = device_id;
  options.Dir = dir;
  options.Interpreter = python;
  options.Isolate = !no_isolation;
  options.KeepCode = keep_code;
  // A stop signal (a closed terminal and Ctrl-\ among them) stops the job as
  // its time limit does, and the run still clears what it made. The signals
  // are taken on a thread of their own, so every other thread keeps them
  // blocked.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : kStopSignals) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const base::Context ctx = base::Context::background().with_cancel();
  auto caught = std::make_shared<std::atomic<int>>(0);
  std::thread([ctx, stops, caught] {
    int sig = 0;
    if (sigwait(&stops, &sig) == 0) {
      caught->store(sig);
      ctx.cancel();
    }
  }).detach();
  // So does output whose reader has gone (`run ... | head`), which would
  // otherwise end the agent midway by SIGPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  bool broken = false;
  const auto writer = [&broken, ctx](std::ostream& to) {
    return [&to, &broken, ctx](std::string_view s) {
      if (!to) return;
      errno = 0;
      to.write(s.data(), static_cast<std::streamsize>(s.size())).flush();
      if (!to && errno == EPIPE) {
        broken = true;
        ctx.cancel();
      }
    };
  };
  options.Stdout = writer(out);
  options.Stderr = writer(err);
  auto ran = guard::RunWith(ctx, envelope.str(), *key, options);
  // A stop signal that came with the broken pipe (a closed terminal ends
  // the reader too) says why.
  int sig = caught->load();
  if (sig == 0 && broken) sig = SIGPIPE;
  if (sig != 0) {
    if (ran.result) {
      err << fmt::format("tarnwick-agent: exit {} after {:.1f} s\n", ran.result->ExitCode,
                         ran.result->Seconds);
    }
    err << "tarnwick-agent: stopped by " << stoppedBy(sig) << "\n";
    err.flush();
    return 128 + sig;
  }
  if (!ran.result) return failure("refused: " + ran.status.error().message());
  if (!ran.status) err << "tarnwick-agent: " << ran.status.error().message() << "\n";
  err << fmt::format("tarnwick-agent: exit {} after {:.1f} s\n", ran.result->ExitCode,
                     ran.result->Seconds);
  err.flush();
  if (ran.result->TimedOut) return kTimedOut;
  const int code = ran.result->ExitCode;
  // A status the shell cannot carry (no exit of its own: -1) ends as 255.
  return code < 0 || code > 255 ? 255 : code;
}

}  // namespace tarnwick::agentcmd
