#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/link/detail/session.hpp"
#include "agent/link/link.hpp"
#include "base/async.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"

namespace tarnwick::link {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const base::Error& ErrRefused() {
  static const auto* const err =
      new base::Error("the server refused this device: its token is no longer valid");
  return *err;
}

// ---- Signal

void Signal::Notify() {
  std::shared_ptr<const std::function<void()>> listener, watcher;
  {
    std::lock_guard lock(mu_);
    raised_ = true;
    listener = listener_;
    watcher = watcher_;
  }
  if (watcher && *watcher) (*watcher)();
  if (listener && *listener) (*listener)();
}

void Signal::Watch(std::function<void()> watcher) {
  auto next = watcher ? std::make_shared<const std::function<void()>>(std::move(watcher)) : nullptr;
  std::lock_guard lock(mu_);
  watcher_ = std::move(next);
}

bool Signal::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(raised_, false);
}

bool Signal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::Listen(std::function<void()> listener) {
  auto next =
      listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
  std::lock_guard lock(mu_);
  listener_ = std::move(next);
}

// ---- Client

struct Client::SideCounts {
  std::mutex mu;  // sideMu
  int sessions = 0;
  int deleting = 0;
  int& of(Side which) { return which == Side::Sessions ? sessions : deleting; }
};

Client::Client(Identity identity, Ports ports, Timing timing, base::async::Pool* pool)
    : identity_(std::move(identity)),
      ports_(std::move(ports)),
      time_(std::move(timing)),
      given_pool_(pool),
      side_(std::make_shared<SideCounts>()),
      group_(std::make_unique<base::async::TaskGroup>()) {}

// The group goes first: its members may still use the pool.
Client::~Client() { group_.reset(); }

void Client::logf(std::string_view message) const {
  if (ports_.Logf) ports_.Logf(message);
}

std::uint64_t Client::random() {
  if (time_.Random) return time_.Random();
  if (!rng_) rng_ = std::make_unique<std::mt19937_64>(std::random_device{}());
  return (*rng_)();
}

base::async::Pool& Client::pool() {
  if (given_pool_) return *given_pool_;
  if (!own_pool_) own_pool_ = std::make_unique<base::async::Pool>(2);
  return *own_pool_;
}

bool Client::start(std::string where, std::function<void(const base::Context&)> fn) {
  return group_->start(std::move(where), std::move(fn));
}

bool Client::StartSide(Side counter, int limit, std::function<void(const base::Context&)> work) {
  {
    std::lock_guard lock(side_->mu);
    int& n = side_->of(counter);
    if (n >= limit) return false;
    ++n;
  }
  const auto give_back = [counts = side_, counter] {
    std::lock_guard lock(counts->mu);
    --counts->of(counter);
  };
  // The count goes back before a crash is reported.
  const bool started = start(counter == Side::Sessions ? "session" : "volume",
                             [give_back, work = std::move(work)](const base::Context& life) {
                               try {
                                 work(life);
                               } catch (...) {
                                 give_back();
                                 throw;
                               }
                               give_back();
                             });
  if (!started) give_back();
  return started;
}

namespace {

// A uniform draw from [0, bound] out of 64-bit random values.
std::int64_t draw(std::int64_t bound, const std::function<std::uint64_t()>& random) {
  struct Bits {
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    const std::function<std::uint64_t()>* source;
    result_type operator()() { return (*source)(); }
  } bits{&random};
  return std::uniform_int_distribution<std::int64_t>(0, bound)(bits);
}

// Go's Duration.Round(time.Millisecond) for waits (never negative).
std::chrono::nanoseconds round_ms(std::chrono::nanoseconds d) {
  const std::int64_t ms = 1'000'000;
  return std::chrono::nanoseconds((d.count() + ms / 2) / ms * ms);
}

}  // namespace

base::async::Task<base::Status> Client::Run(base::Context ctx) {
  // The work Run started ends with it: stopped, then waited for off the I/O
  // threads.
  const auto stop_ctx = ctx.on_done([group = group_.get()] { group->stop(); });
  const base::Status ended = co_await sessions(ctx);
  group_->stop();
  co_await base::async::blocking(pool(), [group = group_.get()] { group->join(); });
  co_return ended;
}

base::async::Task<base::Status> Client::sessions(base::Context ctx) {
  const Clock::duration min_backoff =
      time_.MinBackoff > Clock::duration::zero() ? time_.MinBackoff : 1s;
  const Clock::duration max_backoff =
      time_.MaxBackoff > Clock::duration::zero() ? time_.MaxBackoff : 60s;
  const auto now = [this] { return time_.Now ? time_.Now() : Clock::now(); };
  const std::function<std::uint64_t()> random = [this] { return this->random(); };
  std::chrono::nanoseconds backoff = min_backoff;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto started = now();
    base::Status ended;
    {
      const auto strand = asio::make_strand(ex);
      Session session(*this, ctx, strand);
      ended = co_await asio::co_spawn(strand, session.run(), asio::use_awaitable);
    }
    const base::Error err = ended ? base::Error("the session ended") : ended.error();
    if (ctx.done()) co_return base::fail(ctx.err().value_or(base::ErrCanceled()));
    if (base::is(err, ErrRefused())) co_return base::fail(err);
    if (now() - started > 2 * max_backoff) backoff = min_backoff;
    const std::chrono::nanoseconds half = backoff / 2;
    const std::chrono::nanoseconds wait =
        half + std::chrono::nanoseconds(draw(half.count(), random));
    logf("connection lost (" + err.message() + "); trying again in " +
         base::format_duration(round_ms(wait)));
    const bool waited =
        time_.Sleep ? co_await time_.Sleep(ctx, wait) : co_await base::async::sleep_for(ctx, wait);
    if (!waited || ctx.done()) co_return base::fail(ctx.err().value_or(base::ErrCanceled()));
    backoff = backoff > std::chrono::nanoseconds(max_backoff) / 2
                  ? std::chrono::nanoseconds(max_backoff)
                  : backoff * 2;
  }
}

}  // namespace tarnwick::link
