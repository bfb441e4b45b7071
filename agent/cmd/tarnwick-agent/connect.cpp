// The connect verb and its wiring: the link given this device's identity and
// one port per feature over the agent's packages, the control endpoint, the
// sampler and the crash reports.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/cardlock/cardlock.hpp"
#include "agent/cmd/tarnwick-agent/boxing.hpp"
#include "agent/cmd/tarnwick-agent/cli.hpp"
#include "agent/cmd/tarnwick-agent/hosting.hpp"
#include "agent/cmd/tarnwick-agent/jobdesk.hpp"
#include "agent/cmd/tarnwick-agent/jobs_port.hpp"
#include "agent/cmd/tarnwick-agent/machine_port.hpp"
#include "agent/cmd/tarnwick-agent/sessions.hpp"
#include "agent/cmd/tarnwick-agent/verbs.hpp"
#include "agent/cmd/tarnwick-agent/volumes_port.hpp"
#include "agent/control/control.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/inspect/inspect.hpp"
#include "agent/inspect/sampler.hpp"
#include "agent/link/link.hpp"
#include "agent/place/place.hpp"
#include "agent/report/report.hpp"
#include "agent/work/work.hpp"
#include "base/async.hpp"
#include "base/early_stop.hpp"
#include "base/text.hpp"

namespace tarnwick::agentcmd {

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

base::async::Task<void> run_link(link::Client* client, base::Context ctx,
                                 std::promise<base::Status>* done) {
  done->set_value(co_await client->Run(std::move(ctx)));
}

// The end of the control endpoint's task, waited for at most a while.
struct EndSignal {
  std::mutex mu;
  bool ended = false;
  void give() {
    std::lock_guard lock(mu);
    ended = true;
  }
  bool given() {
    std::lock_guard lock(mu);
    return ended;
  }
};

base::async::Task<void> run_control(control::Server* server, base::Context ctx,
                                    std::shared_ptr<EndSignal> end) {
  const base::Status ran = co_await server->Run(std::move(ctx));
  if (!ran) Logf("the desktop app cannot reach this agent: " + ran.error().message());
  end->give();
}

}  // namespace

Exit Connect(const std::vector<std::string>& args, std::ostream& err) {
  FlagSet flags("connect", err);
  auto& identity = flags.String("identity", "", "where the identity is kept");
  auto& with_control = flags.Bool(
      "control", false,
      "let the desktop app on this computer see the agent's status and pause it (see package "
      "control)");
  auto& open_sessions = flags.Bool(
      "insecure-open-sessions", false,
      "run interactive sessions without the box: only for trying things out against a server "
      "on this same machine");
  if (auto status = parse(flags, args)) return *status;
  // Before anything that takes a while: a termination during start-up is an
  // orderly stop.
  base::catch_stop_early(kStopSignals);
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

  auto hosting_or = LoadHosting();
  if (!hosting_or) return failure(hosting_or.error().message());
  Hosting& hosting = **hosting_or;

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
      hosting.Pause(true);
    }
  }

  PinnedKey pinned(*loaded, *path);
  // What the box gives is asked once, beside the first dial (the system
  // manager can take a while to answer); whoever needs it waits for it.
  std::optional<BoxProbe> box;
  const auto tiers = [&box] { return box->get().tiers; };
  auto sessions = StartSessions(
      *loaded, [&pinned] { return pinned.Key(); }, guard, open_sessions, tiers);
  if (!sessions) return failure(sessions.error());
  std::atomic<bool> joined{false};
  auto control_end = std::make_shared<EndSignal>();

  // A stop signal (a closed terminal and Ctrl-\ among them) ends the start-up
  // context, which is how every task of the agent learns to stop.
  const base::Context ctx = base::Context::background().with_cancel();
  // The main thread is the one I/O thread: it has nothing else to do.
  base::async::Runtime runtime(0, 4);
  boost::asio::signal_set signals(runtime.io());
  for (const int sig : kStopSignals) signals.add(sig);
  signals.async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx.cancel();
  });
  // Asked for before the runtime's own handlers were in place.
  if (base::stop_was_asked()) ctx.cancel();
  base::async::spawn(runtime.executor(), sampler.Run(ctx, runtime.pool()), "sampler");
  StartHosting(hosting, ctx, [owner = endpoint.get()] { return owner && owner->Paused(); });

  // The link's ports, one for each of its features; every one is served.
  const auto desk = NewJobDesk(
      loaded->Server, loaded->DeviceID, loaded->Token, [&pinned] { return pinned.Key(); },
      [owner = endpoint.get()] { return owner && owner->Paused(); }, guard);
  const auto can_isolate = [&box] { return box->get().can; };
  const auto jobs =
      std::make_shared<JobsPort>(work::Builtin(BoxSandbox(can_isolate)), guard, desk,
                                 [can_isolate] { return static_cast<bool>(can_isolate()); });
  link::Ports ports;
  auto machine = std::make_shared<MachinePort>(sampler, guard, endpoint.get(), ctx, pinned, joined);
  machine->Served = [&hosting] { return hosting.Served(); };
  machine->Tiers = tiers;
  machine->Access = sessions->kinds;
  machine->OpenSessions = open_sessions;
  ports.Machine = machine;
  ports.Access = sessions->port;
  ports.Jobs = jobs;
  ports.Volumes = std::make_shared<VolumesPort>(desk);
  ports.Models = hosting.models;
  ports.Inference = hosting.inference;
  ports.Logf = [](std::string_view message) { Logf(message); };
  link::Client client({loaded->Server, loaded->DeviceID, loaded->Token}, std::move(ports), {},
                      &runtime.pool());

  // The control endpoint writes its answer afresh only when told of a change:
  // the link joined or left, the box answered, the model host's report moved.
  const std::function<void()> changed =
      endpoint ? endpoint->Notifier() : std::function<void()>([] {});
  machine->Changed = changed;
  if (hosting.host) hosting.host->Changes().Watch(changed);
  box.emplace(
      [](const BoxFindings& found) {
        if (!found.can) {
          Logf("customer jobs are off on this machine: " + found.can.error().message());
        }
      },
      changed);
  if (endpoint) {
    // Nothing here waits: the box's answer counts once it has come.
    endpoint->Status = [&loaded, &joined, &box, &hosting] {
      control::Status s;
      s.version = Version;
      s.device_id = loaded->DeviceID;
      s.name = loaded->Name;
      s.server = loaded->Server;
      s.connected = joined.load();
      const BoxFindings* found = box->peek();
      s.can_run_jobs = found && static_cast<bool>(found->can);
      s.models = hosting.Report();
      return s;
    };
    endpoint->OnPause = [&hosting](bool paused) {
      Logf(paused ? "paused by this machine's owner" : "resumed by this machine's owner");
      hosting.Pause(paused);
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
  runtime.run_here([&ended_future] {
    return ended_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  const base::Status ended = ended_future.get();
  const bool failed = !ended && !ctx.done();
  ctx.cancel();
  runtime.run_here([&control_end] { return control_end->given(); },
                   std::chrono::steady_clock::now() + std::chrono::seconds(3));
  runtime.stop();
  if (!failed) return 0;
  if (reporter && !base::is(ended.error(), link::ErrRefused())) {
    reporter->Error("connect", ended.error());
  }
  return failure(ended.error().message());
}

}  // namespace tarnwick::agentcmd
