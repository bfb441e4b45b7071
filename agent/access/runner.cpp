// The session runner: the signed order checked, the session entered among the
// live ones until its end time or the service's word, and the relay or SSH
// flow run for it.
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/access/access.hpp"
#include "agent/access/detail/shared.hpp"
#include "agent/access/socket.hpp"
#include "agent/guard/box.hpp"
#include "base/files.hpp"
#include "base/rawjson.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::access {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kReadLimit = 16 * 1024 * 1024 + 4096;

std::string trimmed(std::string server) {
  while (server.ends_with('/')) server.pop_back();
  return server;
}

std::string cut(std::string text, std::size_t n) {
  if (text.size() > n) text.resize(n);
  return text;
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string roundedDuration(std::chrono::steady_clock::duration d) {
  const auto secs = std::chrono::round<std::chrono::seconds>(d);
  return base::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(secs));
}

bool hasPTY() {
  struct stat st {};
  return ::stat("/dev/ptmx", &st) == 0;
}

}  // namespace

const base::Error& ErrNoPTY() {
  static const auto* const e =
      new base::Error("this system has no pseudo-terminals the agent can use");
  return *e;
}

base::Result<std::string> relayURL(const std::string& server) {
  const std::string s = trimmed(server);
  auto parsed = base::parse_uri(s);
  if (!parsed || parsed->host().empty()) {
    return base::fail(fmt::format("server address {} is not valid", base::quote(server)));
  }
  boost::urls::url u = *parsed;
  const base::Scheme scheme = base::scheme_of(u);
  if (scheme == base::Scheme::http) {
    u.set_scheme("ws");
  } else if (scheme == base::Scheme::https) {
    u.set_scheme("wss");
  } else {
    return base::fail(
        fmt::format("server address {} is not an http(s) address", base::quote(server)));
  }
  u.set_encoded_path("/device/relay");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

void Runner::logf(const std::string& line) const {
  if (Logf) Logf(line);
}

std::string Runner::redact(const std::string& text) const { return base::redact(text, Token); }

base::Status Runner::AllowOpenSessions() {
  // Scheme and host as the relay and the reports dial them, in any case.
  const auto web = base::web_address(Server);
  const bool ok = web && !web->https && (web->host == "localhost" || web->host == "127.0.0.1");
  if (!ok) {
    return base::fail(
        "sessions run in the open only against a server on this machine (http://localhost or "
        "http://127.0.0.1)");
  }
  open_ = true;
  return {};
}

std::vector<std::string> Runner::Kinds() const {
  return Kinds(open_ ? std::vector<std::string>{} : guard::Tiers());
}

std::vector<std::string> Runner::Kinds(const std::vector<std::string>& tiers) const {
  if (!hasPTY()) return {};
  if (!open_ && tiers.empty()) return {};
  std::vector<std::string> kinds{"terminal"};
  // Jupyter refuses to serve as root: in the open it would run as this agent.
  const bool jupyter = base::look_path("jupyter") && !(open_ && ::geteuid() == 0);
  if (jupyter || (!open_ && std::ranges::count(tiers, "container") > 0)) {
    kinds.push_back("notebook");
  }
  if (!open_ && SSH.Ready()) kinds.push_back("ssh");
  return kinds;
}

bool Runner::Live(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return live_.contains(session_id);
}

void Runner::End(const std::string& session_id) {
  std::optional<base::Context> found;
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(session_id); it != live_.end()) found = it->second;
  }
  if (found) found->cancel();
}

void Runner::Run(const base::Context& ctx, const std::string& session_id,
                 const std::string& envelope) {
  const std::string hex = Key ? Key() : std::string();
  std::string key(crypto_sign_PUBLICKEYBYTES, '\0');
  std::size_t len = 0;
  if (hex.size() != key.size() * 2 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), hex.data(),
                     hex.size(), nullptr, &len, nullptr) != 0 ||
      len != key.size()) {
    logf(
        "a session was ordered, but this agent does not hold the server's signing key; enroll "
        "again");
    return;
  }
  auto order = guard::VerifyOrder(envelope, key, DeviceID, guard::Clock::now());
  if (!order) {
    logf("an order for a session was refused: " + order.error().message());
    return;
  }
  if (order->order != "access" || order->session_id != session_id) {
    logf("an order for a session was refused: it is for something else");
    return;
  }
  const auto end_at = FromUnix(order->session_expires_at);
  const auto session = ctx.with_deadline(
      base::Context::Clock::now() +
      std::chrono::duration_cast<base::Context::Clock::duration>(end_at - Clock::now()));
  {
    std::lock_guard lock(mu_);
    if (live_.contains(session_id)) {
      // A repeated order: the live session keeps its entry.
      session.cancel();
      return;
    }
    live_.emplace(session_id, session);
    notes_.emplace(session_id, note(session_id));
  }
  Hold(session_id, "kind", order->kind);
  logf(fmt::format("session {} ({}) is starting", session_id, order->kind));
  const auto t0 = std::chrono::steady_clock::now();
  const base::Status ended = order->kind == "ssh" ? ssh(session, *order) : relay(session, *order);
  const auto took = roundedDuration(std::chrono::steady_clock::now() - t0);
  if (!ended) {
    logf(fmt::format("session {} ended after {}: {}", session_id, took, ended.error().message()));
  } else {
    logf(fmt::format("session {} ended after {}", session_id, took));
  }
  {
    std::lock_guard lock(mu_);
    live_.erase(session_id);
    notes_.erase(session_id);
  }
  session.cancel();
}

base::Status Runner::relay(const base::Context& ctx, const guard::Order& order) {
  auto url = relayURL(Server);
  if (!url) return base::fail(url.error());
  auto opened = Socket::Open(ctx, *url, Token, 20s, kReadLimit);
  if (!opened) {
    return base::fail("the relay could not be reached: " + redact(opened.error().message()));
  }
  Socket& socket = **opened;
  if (!socket.send(ctx, dump({{"session", order.session_id}}))) {
    socket.Drop();
    return base::fail("the relay could not be reached");
  }
  auto answer = socket.Read(ctx, 20s);
  // An answer with a field of another type is no answer: the session is not accepted.
  bool ok = false;
  std::string error;
  using Field = base::rawjson::Field;
  if (!answer || !base::rawjson::Read(answer->data, {{"ok", Field::Kind::Flag, nullptr, &ok},
                                                     {"error", Field::Kind::Text, &error}})) {
    ok = false;
    error.clear();
  }
  if (ok) {
    base::Status result;
    if (order.kind == "notebook") {
      result = notebook(*this, ctx, socket, order);
    } else {
      result = terminal(*this, ctx, socket, order);
    }
    socket.Close(1000, "the session is over");
    return result;
  }
  socket.Drop();
  if (!error.empty()) return base::fail("the relay refused the session: " + cut(error, 120));
  return base::fail("the relay did not accept the session");
}

base::Status Runner::report(const base::Context& ctx, const std::string& session_id,
                            const std::string& body) const {
  static const base::http::Client fresh(base::http::Options{.timeout = 60s});
  const base::http::Client& client = HTTP ? *HTTP : fresh;
  const auto limited = ctx.with_timeout(60s);
  base::http::Request q;
  q.method = "POST";
  q.url = trimmed(Server) + "/api/v1/device/access/" +
          boost::urls::encode(session_id, boost::urls::pchars) + "/ready";
  q.headers = {{"Authorization", "Bearer " + Token}, {"Content-Type", "application/json"}};
  q.body = body;
  base::Error last("no attempt was made");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && limited.wait_for(attempt == 1 ? Retry.first : Retry.second)) {
      return base::fail(last);
    }
    auto got = client.send(limited, q);
    if (!got) {
      last = base::Error(redact(got.error().message()));
      continue;
    }
    if (got->status == 200) return {};
    if (got->status == 404) return base::fail("the server no longer has the session");
    last = base::Error(fmt::format("the server answered {}", got->status));
  }
  return base::fail(last);
}

base::Status Runner::ssh(const base::Context& ctx, const guard::Order& order) {
  const auto refuse = [&](const base::Error& why) -> base::Status {
    if (auto sent = report(ctx, order.session_id, dump({{"error", cut(why.message(), 200)}}));
        !sent) {
      // The service never heard why: what it is told next is the report's failure.
      logf(fmt::format("session {}: refused, and the refusal could not be reported: {}",
                       order.session_id, why.message()));
      return sent;
    }
    return base::fail(why);
  };
  if (open_)
    return refuse(base::Error("SSH is not given by an agent running sessions in the open"));
  if (auto ready = SSH.Ready(); !ready) return refuse(ready.error());
  if (auto can = guard::CanGive(order.Tier()); !can) return refuse(can.error());
  auto endpoint = SSH.endpoint();
  if (!endpoint) return refuse(endpoint.error());
  if (!saveTerms(order)) return refuse(base::Error("the session's terms could not be kept"));
  const std::string terms = termsFile(order.session_id);
  const std::string public_key = order.ssh ? order.ssh->public_key : std::string();
  const auto end = FromUnix(order.session_expires_at);
  Hold(order.session_id, "tier", order.Tier());
  Hold(order.session_id, "key", true);
  if (!InstallKey(SSH.keysFile(), SSH.AgentPath, order.session_id, public_key, end)) {
    (void)base::remove_file(terms);
    return refuse(base::Error("the key could not be installed"));
  }
  const auto cleanup = [&] {
    if (auto removed = RemoveKey(SSH.keysFile(), order.session_id); !removed) {
      logf(fmt::format(
          "session {}: the key could not be removed (OpenSSH stops accepting it at its expiry "
          "all the same): {}",
          order.session_id, removed.error().message()));
    }
    (void)base::remove_file(terms);
  };
  const nlohmann::json ready = {
      {"ssh",
       {{"host", endpoint->first}, {"port", endpoint->second}, {"user", std::string(kTenant)}}}};
  if (auto sent = report(ctx, order.session_id, dump(ready)); !sent) {
    cleanup();
    return sent;
  }
  ctx.wait();
  cleanup();
  return {};
}

void Place::Release() {
  ground.Release();
  if (!holder.empty()) {
    // Never across a disk whose unmount failed.
    guard::clearFolder(holder);
    holder.clear();
  }
}

std::vector<std::string> openEnv(const std::string& work, const guard::Order& order) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + work, "TERM=xterm-256color",
          "TARNWICK_LEASE=" + order.lease_id, "TARNWICK_SESSION=" + order.session_id};
}

base::Result<std::unique_ptr<Place>> place(const Runner& runner, const base::Context& ctx,
                                           const guard::Order& order, bool terminal) {
  const bool open = runner.open();
  guard::Limits limits = order.limits;
  std::vector<guard::Volume> volumes = order.volumes;
  if (open) {
    if (!order.isolation.empty() && order.isolation != "sandbox") {
      return base::fail(base::Error::wrap(
          fmt::format("{}: a session that requires {} cannot be run in the open",
                      guard::ErrCannotGive().message(), base::quote(order.isolation)),
          guard::ErrCannotGive()));
    }
    limits.disk_mb = 0;
    volumes.clear();
  } else if (auto can = guard::CanGive(order.Tier()); !can) {
    return base::fail(can.error());
  }
  auto p = std::make_unique<Place>();
  p->open = open;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  std::string holder = (ec ? fs::path("/tmp") : tmp) / "tarnwick-session-XXXXXX";
  if (::mkdtemp(holder.data()) == nullptr) return base::fail("no room for the session");
  p->holder = holder;
  runner.Hold(order.session_id, "folder", holder);
  if (!open) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& v : volumes) ids.push_back(v.id);
    runner.Hold(order.session_id, "volumes", ids);
  }
  auto ground = guard::Prepare(ctx, holder, limits, volumes);
  if (!ground) return base::fail(ground.error());
  p->ground = std::move(*ground);
  if (!open) {
    if (::chmod(p->ground.Work.c_str(), 0777) != 0) return base::fail("no room for the session");
    if (order.Tier() == "container") {
      if (!order.image) return base::fail(guard::ErrImage());
      if (auto ok = guard::EnsureImage(ctx, order.image->reference, order.image->digest); !ok) {
        return base::fail(ok.error());
      }
    }
  }
  guard::Box& box = p->box;
  box.Unit = guard::unitName("session-" + order.session_id);
  box.Tier = order.Tier();
  if (!open) {
    runner.Hold(order.session_id, "tier", box.Tier);
    runner.Hold(order.session_id, "unit", box.Unit);
  }
  box.Image = order.image;
  box.Limits = limits;
  box.StopGrace = runner.StopGrace;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(
      FromUnix(order.session_expires_at) - Clock::now());
  box.Limits.max_seconds = std::max<std::int64_t>(0, left.count()) + 1;
  box.Work = p->ground.Work;
  box.Volumes = p->ground.Volumes;
  box.TTY = terminal;
  box.Env = {"TARNWICK_LEASE=" + order.lease_id, "TARNWICK_SESSION=" + order.session_id};
  box.GPU = box.Tier == "container" && guard::NvidiaCDI();
  return p;
}

}  // namespace tarnwick::access
