// The tenant account's authorized_keys, the session key lines in it, the SSH
// settings, and the terms file the boxed shell reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent/access/access.hpp"
#include "agent/guard/patterns.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/lenient.hpp"
#include "base/text.hpp"

namespace tarnwick::access {

namespace {

const base::Error& notNamed() {
  static const auto* const e =
      new base::Error("the session is not named as the server names sessions");
  return *e;
}

// Every rewrite of any authorized_keys file, from its read to its replacement.
std::mutex& keysLock() {
  static std::mutex mu;
  return mu;
}

std::string keyMark(const std::string& session_id) { return "tarnwick-session-" + session_id; }

// A carriage return at the end of a line (a file saved with CRLF endings) is
// space like the others, or the session's own line would never be found.
std::string lastField(const std::string& line) {
  const auto end = line.find_last_not_of(" \t\r");
  if (end == std::string::npos) return {};
  const auto start = line.find_last_of(" \t", end);
  return line.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

bool writablePath(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  return path.find_first_of("\"'\\ \t\r\n") == std::string::npos;
}

std::string expiry(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm);
  return out;
}

using Edit = std::function<std::vector<std::string>(std::vector<std::string>)>;

base::Status writeAll(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(std::string("write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Status rewriteKeys(const std::string& path, const Edit& edit) {
  std::lock_guard lock(keysLock());
  auto old = base::read_file(path);
  if (!old && !base::is(old.error(), base::ErrNotExist())) return base::fail(old.error());
  std::string text = old ? *old : std::string();
  while (text.ends_with('\n')) text.pop_back();
  std::vector<std::string> lines;
  if (!text.empty()) {
    for (std::size_t at = 0;;) {
      const auto nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  lines = edit(std::move(lines));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  if (old && out == *old) return {};

  const std::string folder = base::parent_dir(path);
  std::string temp = base::join_path(folder, ".authorized_keys-XXXXXX");
  base::Fd fd(::mkstemp(temp.data()));
  if (!fd) return base::fail(base::path_error("create", temp, errno));
  const auto drop = [&](base::Error err) {
    ::unlink(temp.c_str());
    return base::fail(std::move(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return drop(base::path_error("chmod", temp, errno));
  if (auto w = writeAll(fd.get(), out); !w) return drop(w.error());
  // sshd reads the file as the account it belongs to: a file owned by the
  // superuser with mode 0600 would refuse every login.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && ::stat(folder.c_str(), &st) != 0) {
    return drop(base::path_error("stat", folder, errno));
  }
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    return drop(base::path_error("chown", temp, errno));
  }
  if (::fsync(fd.get()) != 0) return drop(base::path_error("fsync", temp, errno));
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return drop(base::path_error("rename", path, errno));
  return {};
}

std::vector<std::string> without(std::vector<std::string> lines, const std::string& mark) {
  std::erase_if(lines, [&](const std::string& l) { return lastField(l) == mark; });
  return lines;
}

// The expiry time a session line names, when it reads as one.
std::optional<Clock::time_point> lineExpiry(const std::string& line) {
  static const std::regex re("expiry-time=\"([0-9]{14})\"");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  std::tm tm{};
  const std::string d = m[1];
  if (::strptime(d.c_str(), "%Y%m%d%H%M%S", &tm) == nullptr) return std::nullopt;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  // A year past the clock's reach reads as the farthest time it holds.
  constexpr auto most = std::chrono::floor<std::chrono::seconds>(Clock::duration::max()).count();
  if (t > most) return Clock::time_point::max();
  if (t < -most) return Clock::time_point::min();
  return Clock::from_time_t(t);
}

std::string agentPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool validSessionID(std::string_view id) { return guard::pattern::Identifier(id); }

SSH SSHFromEnv() {
  SSH s;
  if (const char* a = std::getenv("TARNWICK_SSH_ADDRESS")) s.Address = a;
  if (const char* k = std::getenv("TARNWICK_SSH_AUTHORIZED_KEYS"); k && *k) {
    s.AuthorizedKeys = k;
  } else {
    s.Tenant = std::make_shared<SSH::TenantKeys>();
  }
  s.AgentPath = agentPath();
  return s;
}

std::string SSH::keysFile() const {
  if (!AuthorizedKeys.empty() || !Tenant) return AuthorizedKeys;
  std::call_once(Tenant->once, [t = Tenant.get()] {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(std::string(kTenant).c_str(), &pw, buf.data(), buf.size(), &found) == 0 &&
        found && pw.pw_dir && *pw.pw_dir) {
      t->path = base::join_path(base::join_path(pw.pw_dir, ".ssh"), "authorized_keys");
    }
  });
  return Tenant->path;
}

base::Result<std::pair<std::string, int>> SSH::endpoint() const {
  const auto bad = [] { return base::fail("TARNWICK_SSH_ADDRESS is not host:port"); };
  const auto colon = Address.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = Address.substr(0, colon);
  const std::string port = Address.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return bad();
  }
  const int number = std::stoi(port);
  if (number < 1 || number > 65535) return bad();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return bad();
    return std::pair{host, number};
  }
  // An IPv6 address stands in brackets: without them its last group could
  // be taken for the port.
  in_addr a4{};
  static const std::regex name("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$");
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1 && !std::regex_match(host, name)) {
    return bad();
  }
  return std::pair{host, number};
}

base::Status SSH::Ready() const {
  if (Address.empty()) {
    return base::fail("this machine is not set up for SSH (TARNWICK_SSH_ADDRESS is not set)");
  }
  if (auto e = endpoint(); !e) return base::fail(e.error());
  if (keysFile().empty()) {
    return base::fail("this machine has no tarnwick-tenant account to install keys for");
  }
  if (!writablePath(AgentPath)) {
    return base::fail("the agent's own path cannot be written into a forced command");
  }
  return {};
}

Clock::time_point FromUnix(std::int64_t seconds, Clock::time_point now) {
  const auto at = std::chrono::floor<std::chrono::seconds>(now);
  std::int64_t ahead = 0;
  if (__builtin_sub_overflow(seconds, at.time_since_epoch().count(), &ahead)) {
    ahead = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
  }
  return at + base::bounded<std::chrono::seconds>(ahead);
}

base::Result<std::string> keyLine(const std::string& agent_path, const std::string& session_id,
                                  const std::string& public_key, Clock::time_point end) {
  if (!validSessionID(session_id)) return base::fail(notNamed());
  if (auto ok = guard::ValidPublicKey(public_key); !ok) return base::fail(ok.error());
  if (!writablePath(agent_path)) {
    return base::fail("the agent's own path cannot be written into a forced command");
  }
  std::vector<std::string> fields;
  for (std::size_t at = 0; fields.size() < 2;) {
    at = public_key.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    const auto stop = public_key.find_first_of(" \t\r\n", at);
    fields.push_back(
        public_key.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
    at = stop;
  }
  if (fields.size() < 2) return base::fail(guard::ErrPublicKey());
  return fmt::format(
      "restrict,pty,expiry-time=\"{}\",command=\"{} tenant-shell --session {}\" {} {} {}",
      expiry(end), agent_path, session_id, fields[0], fields[1], keyMark(session_id));
}

base::Status InstallKey(const std::string& keys_file, const std::string& agent_path,
                        const std::string& session_id, const std::string& public_key,
                        Clock::time_point end) {
  auto line = keyLine(agent_path, session_id, public_key, end);
  if (!line) return base::fail(line.error());
  return rewriteKeys(keys_file, [&](std::vector<std::string> lines) {
    lines = without(std::move(lines), keyMark(session_id));
    lines.push_back(*line);
    return lines;
  });
}

base::Status RemoveKey(const std::string& keys_file, const std::string& session_id) {
  if (!validSessionID(session_id)) return base::fail(notNamed());
  return rewriteKeys(keys_file, [&](std::vector<std::string> lines) {
    return without(std::move(lines), keyMark(session_id));
  });
}

base::Status PruneKeys(const std::string& keys_file, Clock::time_point now) {
  return rewriteKeys(keys_file, [&](std::vector<std::string> lines) {
    std::erase_if(lines, [&](const std::string& l) {
      if (!lastField(l).starts_with("tarnwick-session-")) return false;
      const auto t = lineExpiry(l);
      return t && *t <= now;
    });
    return lines;
  });
}

std::string stateDir() {
  if (const char* d = std::getenv("TARNWICK_STATE_DIR"); d && *d) return d;
  return "/run/tarnwick";
}

std::string termsFile(const std::string& session_id) {
  return base::join_path(base::join_path(stateDir(), "sessions"), session_id + ".json");
}

base::Status saveTerms(const guard::Order& o) {
  using oj = nlohmann::ordered_json;
  oj terms;
  terms["session_id"] = o.session_id;
  terms["lease_id"] = o.lease_id;
  terms["isolation"] = o.Tier();
  if (o.image) {
    terms["image"] = oj{{"reference", o.image->reference}, {"digest", o.image->digest}};
  } else {
    terms["image"] = nullptr;
  }
  if (o.volumes.empty()) {
    terms["volumes"] = nullptr;
  } else {
    terms["volumes"] = oj::array();
    for (const auto& v : o.volumes) {
      terms["volumes"].push_back(oj{{"id", v.id}, {"name", v.name}, {"size_mb", v.size_mb}});
    }
  }
  terms["limits"] = oj{{"max_seconds", o.limits.max_seconds},
                       {"mem_mb", o.limits.mem_mb},
                       {"network", o.limits.network},
                       {"cpu_cores", o.limits.cpu_cores},
                       {"disk_mb", o.limits.disk_mb}};
  terms["expires_at"] = o.session_expires_at;
  const std::string folder = base::parent_dir(termsFile(o.session_id));
  if (auto made = base::make_dirs(folder, 0700); !made) return made;
  return base::write_file_atomic(
      termsFile(o.session_id), terms.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      0600);
}

base::Result<guard::Order> loadTerms(const std::string& session_id) {
  if (!validSessionID(session_id)) return base::fail(notNamed());
  const std::string path = termsFile(session_id);
  const auto unsafe = base::fail("the session's terms are not kept safely by this machine");
  // The folder and the file belong to the superuser and nobody else may
  // change them: the boxed shell runs as root on what they say.
  struct stat dir {};
  if (::lstat(base::parent_dir(path).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
      dir.st_uid != 0 || (dir.st_mode & 022) != 0) {
    return unsafe;
  }
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail("this session is not open on this machine");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0 || st.st_size > (1 << 20)) {
    return unsafe;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return base::fail("the session's terms could not be read");
  }
  const auto j = base::lenient::parse(text);
  const auto bad = base::fail("the session's terms could not be read");
  if (!j.is_object()) return bad;
  guard::Order o;
  try {
    o.session_id = j.value("session_id", "");
    o.lease_id = j.value("lease_id", "");
    o.isolation = j.value("isolation", "");
    if (j.contains("image") && j["image"].is_object()) {
      o.image = guard::Image{j["image"].value("reference", ""), j["image"].value("digest", "")};
    }
    if (j.contains("volumes") && j["volumes"].is_array()) {
      for (const auto& v : j["volumes"]) {
        o.volumes.push_back({v.value("id", ""), v.value("name", ""), v.value("size_mb", 0LL)});
      }
    }
    if (j.contains("limits") && j["limits"].is_object()) {
      const auto& l = j["limits"];
      o.limits.max_seconds = l.value("max_seconds", 0LL);
      o.limits.mem_mb = l.value("mem_mb", 0LL);
      o.limits.network = l.value("network", false);
      o.limits.cpu_cores = l.value("cpu_cores", 0LL);
      o.limits.disk_mb = l.value("disk_mb", 0LL);
    }
    o.session_expires_at = j.value("expires_at", 0LL);
  } catch (const nlohmann::json::exception&) {
    return bad;
  }
  if (o.session_id != session_id) return bad;
  return o;
}

}  // namespace tarnwick::access
