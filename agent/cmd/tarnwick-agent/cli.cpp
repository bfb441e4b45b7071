#include "agent/cmd/tarnwick-agent/cli.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/cardlock/cardlock.hpp"
#include "agent/cmd/tarnwick-agent/flags.hpp"
#include "agent/control/control.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/inspect/inspect.hpp"
#include "agent/inspect/sampler.hpp"
#include "agent/link/link.hpp"
#include "agent/place/place.hpp"
#include "agent/report/report.hpp"
#include "agent/secret/secret.hpp"
#include "agent/work/work.hpp"
#include "base/async.hpp"
#include "base/text.hpp"

namespace tarnwick::agentcmd {

namespace {

// A verb's exit status, or the message of the one way verbs fail.
using Exit = std::expected<int, std::string>;
std::unexpected<std::string> failure(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

constexpr int kFlagError = 2;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::expected<std::string, std::string> identity_path(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto path = enroll::DefaultPath();
  if (!path)
    return failure("cannot find a folder to keep the identity in: " + path.error().message());
  return *path;
}

// The one-time code never reaches output: it stands as "[code]".
std::string redact(std::string text, const std::string& code) {
  if (code.empty()) return text;
  for (std::size_t p = 0; (p = text.find(code, p)) != std::string::npos; p += 6) {
    text.replace(p, code.size(), "[code]");
  }
  return text;
}

std::optional<int> parse(FlagSet& flags, const std::vector<std::string>& args) {
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Ok:
      return std::nullopt;
    case FlagSet::Outcome::Help:
      return 0;
    case FlagSet::Outcome::Error:
      return kFlagError;
  }
  return kFlagError;
}

Exit Enroll(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err) {
  FlagSet flags("enroll", err);
  auto& server = flags.String("server", "", "the server's address, https://HOST");
  auto& code = flags.String("code", "", "the one-time code a member issued");
  auto& name = flags.String("name", "", "a name for this machine");
  auto& identity = flags.String(
      "identity", "", "where to keep the identity (default: the user's configuration folder)");
  if (auto status = parse(flags, args)) return *status;
  if (server.empty() || code.empty() || name.empty()) {
    return failure("enroll needs --server, --code and --name");
  }
  // "-": the code comes as one line on standard input, out of sight of the
  // process list.
  if (code == "-") {
    std::getline(in, code);
    if (!code.empty() && code.back() == '\r') code.pop_back();
    if (code.empty()) return failure("enroll needs --server, --code and --name");
  }
  const auto path_or = identity_path(identity);
  if (!path_or) return failure(path_or.error());
  const std::string& path = *path_or;
  // A machine that cannot seal the token must not spend the code.
  if (auto sealable = secret::Probe(); !sealable) return failure(sealable.error().message());

  const auto ctx = base::Context::background().with_timeout(std::chrono::seconds(30));
  const auto hardware_id = inspect::MachineID(ctx);
  const base::http::Client client(base::http::Options{.timeout = std::chrono::seconds(30)});
  auto id = enroll::Redeem(ctx, client, server, code, name, hardware_id);
  if (!id) return failure(redact(id.error().message(), code));
  if (auto saved = enroll::Save(path, *id); !saved) {
    return failure("enrolled, but could not save the identity: " +
                   redact(saved.error().message(), code));
  }
  out << "enrolled as " << base::quote(id->Name) << ", device " << id->DeviceID << "\n"
      << "identity saved to " << path << "\n";
  return 0;
}

Exit Forget(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet flags("forget", err);
  auto& identity = flags.String("identity", "", "where the identity is kept");
  if (auto status = parse(flags, args)) return *status;
  const auto path_or = identity_path(identity);
  if (!path_or) return failure(path_or.error());
  const std::string& path = *path_or;
  if (auto removed = enroll::Remove(path); !removed) {
    return failure("could not remove the identity: " + removed.error().message());
  }
  out << "this machine's identity is removed (" << path << ")\n";
  return 0;
}

base::async::Task<void> run_link(link::Client* client, base::Context ctx,
                                 std::promise<base::Status>* done) {
  done->set_value(co_await client->Run(std::move(ctx)));
}

// The end of the control endpoint's task, waited for at most a while.
struct EndSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void give() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  void wait_for(std::chrono::milliseconds longest) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, longest, [this] { return ended; });
  }
};

base::async::Task<void> run_control(control::Server* server, base::Context ctx,
                                    std::shared_ptr<EndSignal> end) {
  const base::Status ran = co_await server->Run(std::move(ctx));
  if (!ran) Logf("the desktop app cannot reach this agent: " + ran.error().message());
  end->give();
}

// The service's signing key, pinned once: the first key a join names is kept
// and saved with the identity; later ones never replace it.
class PinnedKey {
 public:
  PinnedKey(enroll::Identity identity, std::string path)
      : identity_(std::move(identity)), path_(std::move(path)) {}

  void Offer(const std::string& key) {
    std::lock_guard lock(mu_);
    if (!identity_.ManifestKey.empty()) {
      if (key != identity_.ManifestKey) {
        Logf(
            "the server now names a different signing key; keeping the one pinned at enrollment "
            "(enroll again to change it)");
      }
      return;
    }
    identity_.ManifestKey = key;
    if (auto saved = enroll::Save(path_, identity_); !saved) {
      Logf("could not save the server's signing key: " + saved.error().message());
    }
  }
  std::string Key() const {
    std::lock_guard lock(mu_);
    return identity_.ManifestKey;
  }

 private:
  mutable std::mutex mu_;
  enroll::Identity identity_;
  const std::string path_;
};

link::Readings readings_of(const std::optional<inspect::Sample>& sample, bool paused) {
  link::Readings r;
  r.State = paused ? "paused" : "idle";
  if (!sample) return r;
  if (sample->GPUs) {
    r.GPUs.emplace();
    for (const auto& g : *sample->GPUs) {
      r.GPUs->push_back({g.UtilPct, g.MemoryUsedMB, g.MemoryTotalMB, g.TemperatureC, g.PowerW});
    }
    r.PowerW = sample->PowerW;
  }
  r.NetRxKbps = sample->NetRxKbps;
  r.NetTxKbps = sample->NetTxKbps;
  return r;
}

Exit Connect(const std::vector<std::string>& args, std::ostream& err) {
  FlagSet flags("connect", err);
  auto& identity = flags.String("identity", "", "where the identity is kept");
  auto& with_control = flags.Bool(
      "control", false,
      "let the desktop app on this computer see the agent's status and pause it (see package "
      "control)");
  flags.Bool(
      "insecure-open-sessions", false,
      "run interactive sessions without the box: only for trying things out against a server "
      "on this same machine");
  if (auto status = parse(flags, args)) return *status;
  const auto path = identity_path(identity);
  if (!path) return failure(path.error());
  auto loaded = enroll::Load(*path);
  if (!loaded) return failure(loaded.error().message());

  // Everything the tasks share outlives the runtime, whose end destroys
  // their frames.
  std::string dsn = env_or_empty("TARNWICK_SENTRY_DSN");
  if (dsn == "off") dsn.clear();
  std::shared_ptr<report::Reporter> reporter;
  if (auto made =
          report::Reporter::New(dsn, Version, {{"device_id", loaded->DeviceID}}, {loaded->Token});
      !made) {
    Logf("error reports are off: " + made.error().message());
  } else if (*made) {
    reporter = *made;
    Logf("this agent reports its own crashes to Tarnwick (set TARNWICK_SENTRY_DSN=off to stop)");
    base::async::set_crash_handler([reporter](std::string_view where, std::exception_ptr e) {
      std::cerr << "crash in " << where << ": " << base::async::describe(e) << std::endl;
      reporter->Crash(where, e);
    });
  }

  inspect::Sampler sampler;
  inspect::ForThisMachine(sampler);

  auto guard_or = cardlock::FromEnv();
  if (!guard_or) return failure(guard_or.error().message());
  const std::shared_ptr<cardlock::Guard> guard = *guard_or;
  if (guard) Logf("this machine's accelerators are shared: locks in " + guard->Dir);

  std::unique_ptr<control::Server> endpoint;
  if (with_control) {
    const std::string home = place::Home();
    if (home.empty()) return failure("--control: cannot find a folder to keep the control file in");
    endpoint = std::make_unique<control::Server>();
    endpoint->Dir = home;
    endpoint->Logf = [](std::string_view line) { Logf(line); };
    endpoint->Open();
    if (endpoint->Paused()) {
      Logf("this machine is paused by its owner: it answers nothing until it is resumed");
    }
  }

  PinnedKey pinned(*loaded, *path);
  std::atomic<bool> joined{false};
  auto control_end = std::make_shared<EndSignal>();

  // An interrupt or a termination request ends the start-up context, which
  // is how every task of the agent learns to stop.
  const base::Context ctx = base::Context::background().with_cancel();
  base::async::Runtime runtime(2, 4);
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx.cancel();
  });
  base::async::spawn(runtime.executor(), sampler.Run(ctx, runtime.pool()), "sampler");

  // Plug points whose packages are not built yet stay empty, which turns their
  // features off.
  link::Client client;
  client.Server = loaded->Server;
  client.DeviceID = loaded->DeviceID;
  client.Token = loaded->Token;
  client.Logf = [](std::string_view message) { Logf(message); };
  client.Pool = &runtime.pool();
  control::Server* const owner = endpoint.get();
  client.Readings = [&sampler, guard, owner, ctx] {
    // The card locks are asked first: the owner's own work outranks the pause.
    const bool busy = guard && !guard->Free(ctx);
    return readings_of(sampler.Latest(), busy || (owner && owner->Paused()));
  };
  client.Inspect = [](const base::Context& c) {
    return nlohmann::json::parse(inspect::ToJSON(inspect::Collect(c)));
  };
  client.OnManifestKey = [&pinned](const std::string& key) { pinned.Offer(key); };
  client.Workloads = work::Builtin();
  if (guard) {
    // With the cards shared, a workload that uses them takes them first.
    for (auto& [name, fn] : client.Workloads) {
      if (!name.starts_with("gpu-")) continue;
      fn = [guard, inner = std::move(fn)](
               const base::Context& c, const std::string& input) -> base::Result<nlohmann::json> {
        auto release = guard->Acquire(c, std::chrono::seconds(90));
        if (!release) return base::fail(release.error().message());
        auto result = inner(c, input);
        (*release)();
        return result;
      };
    }
  }

  if (endpoint) {
    client.OnConnected = [&joined](bool now) { joined.store(now); };
    endpoint->Status = [&loaded, &joined, &client] {
      control::Status s;
      s.version = Version;
      s.device_id = loaded->DeviceID;
      s.name = loaded->Name;
      s.server = loaded->Server;
      s.connected = joined.load();
      s.can_run_jobs = client.CanRunJobs;
      return s;
    };
    endpoint->OnPause = [](bool paused) {
      Logf(paused ? "paused by this machine's owner" : "resumed by this machine's owner");
    };
    base::async::spawn(runtime.executor(), run_control(endpoint.get(), ctx, control_end),
                       "control");
  } else {
    control_end->give();
  }

  Logf(fmt::format("connecting to {} as device {}", loaded->Server, loaded->DeviceID));
  std::promise<base::Status> done;
  auto ended_future = done.get_future();
  base::async::spawn(runtime.executor(), run_link(&client, ctx, &done), "connect");
  const base::Status ended = ended_future.get();
  const bool failed = !ended && !ctx.done();
  ctx.cancel();
  control_end->wait_for(std::chrono::seconds(3));
  runtime.stop();
  if (!failed) return 0;
  if (reporter && !base::is(ended.error(), link::ErrRefused())) {
    reporter->Error("connect", ended.error());
  }
  return failure(ended.error().message());
}

Exit Run(const std::vector<std::string>& args, std::ostream& err) {
  FlagSet flags("run", err);
  flags.String("manifest", "", "the signed manifest the server sent");
  flags.String("dir", "", "the folder holding the job's files");
  flags.String("device", "", "this device's id (default: from the saved identity)");
  flags.String("server-key", "", "the server's public signing key, hex");
  flags.String("python", "python3", "the interpreter to run the job with");
  flags.String("identity", "", "where the identity is kept");
  flags.Bool("no-isolation", false,
             "run the job in the open, not boxed in: only for your own code");
  flags.Bool("keep-code", false, "leave the job's code folder in place afterwards");
  if (auto status = parse(flags, args)) return *status;
  return failure("this build of the agent cannot run jobs yet");
}

Exit Bench(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet flags("bench", err);
  auto& seconds = flags.Float("seconds", 6, "how long to measure");
  auto& fill_pct =
      flags.Float("fill-pct", 50, "share of the free accelerator memory to fill, in percent");
  if (auto status = parse(flags, args)) return *status;
  const nlohmann::json input = {{"fill_pct", fill_pct}, {"seconds", seconds}, {"seed", 1}};
  auto result = work::GPUBench(base::Context::background(), input.dump());
  if (!result) return failure(result.error().message());
  out << result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

Exit Tenant(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--session") {
    return failure(
        "this command is run by the machine's SSH server for a session; it is not for typing");
  }
  return failure("this build of the agent cannot give interactive sessions yet");
}

}  // namespace

std::string Usage() {
  return "usage:\n"
         "  tarnwick-agent enroll --server https://HOST --code TW-XXXX-XXXX-XXXX --name NAME\n"
         "  tarnwick-agent connect [--control] [--insecure-open-sessions]\n"
         "  tarnwick-agent forget                       (remove this machine's identity, to "
         "uninstall or enroll afresh)\n"
         "  tarnwick-agent run --manifest FILE --dir DIR --server-key HEX [--python PATH]\n"
         "  tarnwick-agent bench [--seconds N] [--fill-pct N]\n"
         "  tarnwick-agent tenant-shell --session ID    (run by sshd for a customer's key, never "
         "by "
         "hand)\n"
         "  tarnwick-agent tenant-box --session ID      (run by tenant-shell through sudo)";
}

namespace {

Exit dispatch(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  if (args.empty()) return failure(Usage());
  const std::string& verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "enroll") return Enroll(rest, in, out, err);
  if (verb == "forget") return Forget(rest, out, err);
  if (verb == "connect") return Connect(rest, err);
  if (verb == "run") return Run(rest, err);
  if (verb == "bench") return Bench(rest, out, err);
  if (verb == "tenant-shell" || verb == "tenant-box") return Tenant(rest);
  return failure(Usage());
}

}  // namespace

int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err) {
  auto exit = dispatch(args, in, out, err);
  if (exit) return *exit;
  out.flush();
  err << "tarnwick-agent: " << exit.error() << "\n";
  err.flush();
  return 1;
}

std::string LogLine(std::string_view message, const std::tm& t) {
  std::string line =
      fmt::format("tarnwick-agent: {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logf(std::string_view message) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string line = LogLine(message, local);
  std::lock_guard lock(mu);
  std::cerr << line << std::flush;
}

}  // namespace tarnwick::agentcmd
