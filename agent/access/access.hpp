// Interactive sessions: the service lends this computer to a customer for a
// fixed time. A signed session order is verified, the session is kept until
// its end time or the service's word, and cleaned up after. Terminal and
// notebook sessions reach the customer through the relay, a WebSocket of its
// own per session; SSH sessions put the customer's key into the tenant account's
// authorized_keys with a forced command through the agent's tenant verbs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/guard/guard.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"

namespace tarnwick::access {

// "this system has no pseudo-terminals the agent can use"
const base::Error& ErrNoPTY();

using Clock = std::chrono::system_clock;

// A time the service gives in Unix seconds. One further from `now` than the
// clock can carry is held at about 73 years either way.
Clock::time_point FromUnix(std::int64_t seconds, Clock::time_point now = Clock::now());

// The tenant account's name.
inline constexpr std::string_view kTenant = "tarnwick-tenant";

// SSH settings: the endpoint customers reach, the tenant account's
// authorized_keys and this agent's own path for the forced command.
struct SSH {
  std::string Address;
  std::string AuthorizedKeys;
  std::string AgentPath;

  base::Result<std::pair<std::string, int>> endpoint() const;
  // Nothing when SSH sessions can be given, else the first reason why not.
  base::Status Ready() const;
  // AuthorizedKeys, or when that is empty and SSHFromEnv left the tenant
  // account to be looked up, that account's file, looked up on first use.
  std::string keysFile() const;

  // The tenant account's file, found once: the look-up can load the system's
  // account modules, which an agent that never gives an SSH session is spared.
  struct TenantKeys {
    std::once_flag once;
    std::string path;
  };
  std::shared_ptr<TenantKeys> Tenant = nullptr;
};

SSH SSHFromEnv();

// One line of authorized_keys for a session.
base::Result<std::string> keyLine(const std::string& agent_path, const std::string& session_id,
                                  const std::string& public_key, Clock::time_point end);
base::Status InstallKey(const std::string& keys_file, const std::string& agent_path,
                        const std::string& session_id, const std::string& public_key,
                        Clock::time_point end);
base::Status RemoveKey(const std::string& keys_file, const std::string& session_id);
// Drops the session lines whose expiry time is not after `now`.
base::Status PruneKeys(const std::string& keys_file, Clock::time_point now);

// Whether `id` has the form of the service's session ids.
bool validSessionID(std::string_view id);
// TARNWICK_STATE_DIR, else /run/tarnwick.
std::string stateDir();
std::string termsFile(const std::string& session_id);
base::Status saveTerms(const guard::Order& order);
// The terms of a session as the boxed shell reads them: refused unless the
// file and its folder belong to the superuser and nobody else may write them.
base::Result<guard::Order> loadTerms(const std::string& session_id);

// The tenant verbs: the exit status to end with, or an error.
base::Result<int> TenantShell(const std::string& session_id);
base::Result<int> TenantBox(const std::string& session_id, Clock::time_point now = Clock::now());

// What one live session holds on the machine, written down as it goes.
class SessionNote;

class Runner {
 public:
  std::string Server;
  std::string DeviceID;
  std::string Token;
  // The pinned signing key as hex; empty counts as none.
  std::function<std::string()> Key{};
  access::SSH SSH{};
  // Empty: a client with a time limit of 60 s per request.
  std::shared_ptr<const base::http::Client> HTTP{};
  std::function<void(std::string_view line)> Logf{};
  // The waits after the first and the second failed readiness report.
  std::pair<std::chrono::milliseconds, std::chrono::milliseconds> Retry{std::chrono::seconds(2),
                                                                        std::chrono::seconds(4)};
  // A boxed session's time to end once it is over, before what is left in its
  // box is killed.
  std::chrono::milliseconds StopGrace{std::chrono::seconds(5)};
  // How long a notebook server is waited for to answer.
  std::chrono::milliseconds NotebookWait{std::chrono::seconds(90)};
  // The agent's own folder, where a live session's holdings are noted; empty:
  // none are, and Recover finds nothing.
  std::string StateDir{};

  base::Status AllowOpenSessions();
  std::vector<std::string> Kinds() const;
  // The same where `tiers` is what the box gives, asked already.
  std::vector<std::string> Kinds(const std::vector<std::string>& tiers) const;
  // One "access" order; returns when the session is over.
  void Run(const base::Context& ctx, const std::string& session_id, const std::string& envelope);
  // The service ended a session; an unknown id does nothing.
  void End(const std::string& session_id);
  // Whether a session is live (for tests and logs).
  bool Live(const std::string& session_id) const;
  // Clears away what the sessions of an agent that was killed still held:
  // their boxes, folders, terms and keys.
  void Recover() const;
  // Notes one holding of a live session, for Recover after a crash.
  void Hold(const std::string& session_id, const std::string& key,
            const nlohmann::json& value) const;

  // For the relay flow and the kinds.
  bool open() const { return open_; }
  void logf(const std::string& line) const;
  std::string redact(const std::string& text) const;
  base::Status report(const base::Context& ctx, const std::string& session_id,
                      const std::string& body) const;

 private:
  base::Status ssh(const base::Context& ctx, const guard::Order& order);
  base::Status relay(const base::Context& ctx, const guard::Order& order);
  std::shared_ptr<SessionNote> note(const std::string& session_id) const;

  bool open_ = false;
  mutable std::mutex mu_;
  std::map<std::string, base::Context> live_;
  std::map<std::string, std::shared_ptr<SessionNote>> notes_;
};

// The relay address for a server address.
base::Result<std::string> relayURL(const std::string& server);

}  // namespace tarnwick::access
