// The agent's verbs, but connect (connect.cpp).
#include "agent/cmd/tarnwick-agent/cli.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/cmd/tarnwick-agent/boxing.hpp"
#include "agent/cmd/tarnwick-agent/verbs.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/guard/box.hpp"
#include "agent/inspect/inspect.hpp"
#include "agent/secret/secret.hpp"
#include "agent/work/work.hpp"
#include "base/http.hpp"
#include "base/text.hpp"

namespace tarnwick::agentcmd {

namespace {
constexpr int kFlagError = 2;
}  // namespace

std::expected<std::string, std::string> identity_path(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto path = enroll::DefaultPath();
  if (!path)
    return failure("cannot find a folder to keep the identity in: " + path.error().message());
  return *path;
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

namespace {

// The one-time code never reaches output: it stands as "[code]".
std::string redact(std::string text, const std::string& code) {
  if (code.empty()) return text;
  for (std::size_t p = 0; (p = text.find(code, p)) != std::string::npos; p += 6) {
    text.replace(p, code.size(), "[code]");
  }
  return text;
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

Exit Bench(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet flags("bench", err);
  auto& seconds = flags.Float("seconds", 6, "how long to measure");
  auto& fill_pct =
      flags.Float("fill-pct", 50, "share of the free accelerator memory to fill, in percent");
  if (auto status = parse(flags, args)) return *status;
  const nlohmann::json input = {{"fill_pct", fill_pct}, {"seconds", seconds}, {"seed", 1}};
  auto result = work::GPUBench(base::Context::background(), input.dump(),
                               BoxSandbox([] { return guard::CanIsolate(); }));
  if (!result) return failure(result.error().message());
  out << result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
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
  if (verb == "run") return RunJob(rest, out, err);
  if (verb == "bench") return Bench(rest, out, err);
  if (verb == "tenant-shell" || verb == "tenant-box") return Tenant(verb, rest);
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
