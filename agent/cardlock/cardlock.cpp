#include "agent/cardlock/cardlock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/lenient.hpp"
#include "base/text.hpp"

namespace tarnwick::cardlock {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kDefaultPoll = 5s;
constexpr auto kDefaultSettle = 3s;
constexpr auto kQueueLimit = 5s;
constexpr auto kStale = 5s;
// Queued owner work this close to its start already counts.
constexpr double kLookAheadSeconds = 60;

bool alive(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A lock file's content: {"agent": text, "pid": integer}.
struct LockHolder {
  std::string agent;
  std::int64_t pid = 0;
  static constexpr auto fields() {
    return base::lenient::table(base::lenient::field("agent", &LockHolder::agent),
                                base::lenient::field("pid", &LockHolder::pid));
  }
};

std::optional<std::pair<std::string, std::int64_t>> parse_holder(const std::string& text) {
  const auto holder = base::lenient::read_text<LockHolder>(text);
  if (!holder) return std::nullopt;
  return std::pair{holder->agent, holder->pid};
}

// A job of the owner's queue answer.
struct QueuedJob {
  std::string state;
  double gpus = 0, not_before = 0;
  static constexpr auto fields() {
    return base::lenient::table(base::lenient::field("state", &QueuedJob::state),
                                base::lenient::field("gpus", &QueuedJob::gpus),
                                base::lenient::field("not_before", &QueuedJob::not_before));
  }
};

struct Queue {
  std::vector<QueuedJob> jobs;
  static constexpr auto fields() {
    return base::lenient::table(base::lenient::field("jobs", &Queue::jobs));
  }
};

// The owner's queue answer: whether any job makes the agent step back;
// nullopt when the body does not read.
std::optional<bool> queue_wants_cards(const std::string& body, double now_unix) {
  const auto queue = base::lenient::read_text<Queue>(body);
  if (!queue) return std::nullopt;
  return std::any_of(queue->jobs.begin(), queue->jobs.end(), [&](const QueuedJob& job) {
    return job.state == "queued" && job.gpus > 0 && job.not_before <= now_unix + kLookAheadSeconds;
  });
}

}  // namespace

const base::Error& ErrOwnerBusy() {
  static const auto* const err =
      new base::Error("the accelerator is in use by the machine's owner");
  return *err;
}

struct Guard::Holder {
  bool held = false;
  std::string agent;
  std::int64_t pid = 0;
};

std::chrono::system_clock::time_point Guard::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

std::string Guard::path(int card) const {
  return base::join_path(Dir, "card-" + std::to_string(card));
}

Guard::Holder Guard::holder_of(int card) {
  const std::string file = path(card);
  auto text = base::read_file(file);
  if (!text) {
    if (base::is(text.error(), base::ErrNotExist())) return {};
    return {true, "?", 0};
  }
  if (auto holder = parse_holder(*text)) {
    if ((Alive ? Alive : alive)(holder->second)) return {true, holder->first, holder->second};
    ::unlink(file.c_str());  // its process is gone
    return {};
  }
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    ::unlink(file.c_str());
    return {};
  }
  // Any file may carry any time (one touched to the year 3000): held to what
  // the clock can count, before 1970 as 1970.
  constexpr std::int64_t kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count() -
      1;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(std::clamp<std::int64_t>(st.st_mtim.tv_sec, 0, kLatest)) +
          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now() - modified >= kStale) {
    ::unlink(file.c_str());  // left half-written long ago
    return {};
  }
  return {true, "?", 0};  // being written right now
}

bool Guard::held_by_other() {
  for (int card : Cards) {
    Holder h = holder_of(card);
    if (h.held && !(h.agent == Name && h.pid == ::getpid())) return true;
  }
  return false;
}

bool Guard::must_yield(const base::Context& ctx) {
  if (YieldURL.empty()) return false;
  auto key = base::read_file(YieldTokenFile);
  if (!key) return true;
  base::http::Request request;
  request.url = YieldURL + "/jobs";
  request.headers.push_back({"Authorization", "Bearer " + std::string(base::trim_space(*key))});
  std::shared_ptr<const base::http::Client> client = Client;
  if (!client) {
    base::http::Options options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kQueueLimit);
    client = std::make_shared<base::http::Client>(options);
  }
  auto response = client->send(ctx, request);
  if (!response || response->status != 200) return true;
  const double now_unix = std::chrono::duration<double>(now().time_since_epoch()).count();
  return queue_wants_cards(response->body, now_unix).value_or(true);
}

bool Guard::claim(int card) {
  if (holder_of(card).held) return false;
  if (!base::make_dirs(Dir, 0755)) return false;
  const std::string file = path(card);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const std::string body = json{{"agent", Name}, {"pid", ::getpid()}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(file.c_str());
  return ok;
}

void Guard::release(int card) {
  Holder h = holder_of(card);
  if (h.held && h.agent == Name && h.pid == ::getpid()) ::unlink(path(card).c_str());
}

bool Guard::take(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (held_ > 0) {
    ++held_;
    return true;
  }
  if (must_yield(ctx)) return false;
  std::vector<int> claimed;
  for (int card : Cards) {
    if (!claim(card)) {
      for (int c : claimed) release(c);  // all cards or none
      return false;
    }
    claimed.push_back(card);
  }
  held_ = 1;
  return true;
}

void Guard::give() {
  std::lock_guard lock(mu_);
  if (held_ == 0) return;
  if (--held_ == 0) {
    for (int card : Cards) release(card);
  }
}

bool Guard::Free(const base::Context& ctx) {
  if (Dir.empty()) return true;
  const auto settle = Settle > std::chrono::milliseconds::zero()
                          ? Settle
                          : std::chrono::milliseconds(kDefaultSettle);
  for (int waits = 0; held_by_other(); ++waits) {
    if (waits == 3) return false;
    if (ctx.wait_for(settle / 3)) return false;
  }
  return !must_yield(ctx);
}

base::Result<Release> Guard::Acquire(const base::Context& ctx, std::chrono::milliseconds longest) {
  if (Dir.empty()) return Release([] {});
  const auto poll =
      Poll > std::chrono::milliseconds::zero() ? Poll : std::chrono::milliseconds(kDefaultPoll);
  const auto deadline = std::chrono::steady_clock::now() + longest;
  for (;;) {
    if (take(ctx)) {
      auto once = std::make_shared<std::once_flag>();
      return Release([this, once] { std::call_once(*once, [this] { give(); }); });
    }
    if (std::chrono::steady_clock::now() + poll >= deadline) return base::fail(ErrOwnerBusy());
    if (ctx.wait_for(poll)) return base::fail(*ctx.err());
  }
}

base::Result<std::shared_ptr<Guard>> FromEnv(
    const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::string {
    const char* v = lookup ? lookup(name) : std::getenv(name);
    return v ? v : "";
  };
  auto guard = std::make_shared<Guard>();
  guard->Dir = get("TARNWICK_CARD_LOCKS");
  if (guard->Dir.empty()) return std::shared_ptr<Guard>();
  if (const std::string cards = get("TARNWICK_CARDS"); !cards.empty()) {
    guard->Cards.clear();
    std::size_t start = 0;
    for (;;) {
      const auto comma = cards.find(',', start);
      auto entry = base::trim_space(std::string_view(cards).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (entry.starts_with('+')) entry.remove_prefix(1);
      int n = -1;
      auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
      if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size() || n < 0) {
        return base::fail("TARNWICK_CARDS must be card numbers separated by commas, not " +
                          base::quote(cards));
      }
      guard->Cards.push_back(n);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  guard->YieldURL = get("TARNWICK_YIELD_URL");
  while (guard->YieldURL.ends_with('/')) guard->YieldURL.pop_back();
  guard->YieldTokenFile = get("TARNWICK_YIELD_TOKEN_FILE");
  return guard;
}

}  // namespace tarnwick::cardlock
