#include "agent/inspect/sampler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "agent/quiet/quiet.hpp"
#include "base/async.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::inspect {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultEvery = 10s;
constexpr auto kDefaultMaxAge = 45s;

const std::vector<std::string> kLiveQuery = {
    "--query-gpu=utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw",
    "--format=csv,noheader,nounits"};

double kbps(std::uint64_t bytes, double seconds) {
  return std::round(static_cast<double>(bytes) * 8 / 1000 / seconds * 10) / 10;
}

}  // namespace

std::vector<GPUSample> ParseSample(std::string_view csv) {
  std::vector<GPUSample> rows;
  for (const auto& row : ParseCSV(csv)) {
    if (row.size() < 5) continue;
    rows.push_back(GPUSample{rules::Number(row[0]), rules::Number(row[1]), rules::Number(row[2]),
                             rules::Number(row[3]), rules::Number(row[4])});
  }
  return rows;
}

std::optional<NetCounters> ParseNetDev(std::string_view text) {
  std::optional<NetCounters> total;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    auto name = base::trim_space(line.substr(0, colon));
    std::vector<std::uint64_t> numbers;
    std::string_view rest = line.substr(colon + 1);
    bool bad = false;
    while (!(rest = base::trim_space(rest)).empty()) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec != std::errc()) {
        bad = true;
        break;
      }
      numbers.push_back(v);
      rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    }
    if (bad || numbers.size() < 9 || name.empty()) continue;
    if (!total) total = NetCounters{};
    if (name == "lo") continue;  // traffic with itself is not network traffic
    total->rx += numbers[0];
    total->tx += numbers[8];
  }
  return total;
}

namespace {

// Where the accelerator tool is. A bare name is looked up on PATH once, and
// while it is not found again at most once a minute: the measurement runs
// every 10 s and a search of PATH costs an exec attempt per folder.
class ToolPath {
 public:
  ToolPath(std::string name, std::function<Sample::Clock::time_point()> now)
      : name_(std::move(name)), now_(std::move(now)) {}

  std::optional<std::string> get() {
    if (name_.find('/') != std::string::npos) return name_;
    std::lock_guard lock(mu_);
    if (path_) return path_;
    const auto at = now_ ? now_() : Sample::Clock::now();
    if (looked_ && at < next_) return std::nullopt;
    looked_ = true;
    next_ = at + kLookAgain;
    path_ = base::look_path(name_);
    return path_;
  }
  // The tool did not run: it may have gone, so look for it again next time.
  void forget() {
    std::lock_guard lock(mu_);
    path_.reset();
  }

 private:
  static constexpr auto kLookAgain = 1min;
  const std::string name_;
  const std::function<Sample::Clock::time_point()> now_;
  std::mutex mu_;
  std::optional<std::string> path_;
  bool looked_ = false;
  Sample::Clock::time_point next_{};
};

}  // namespace

std::function<base::Result<std::string>(const base::Context&)> LiveQuery(
    Sources sources, std::function<Sample::Clock::time_point()> now) {
  auto tool = std::make_shared<ToolPath>(sources.nvidia_smi, std::move(now));
  return [sources = std::move(sources),
          tool = std::move(tool)](const base::Context& ctx) -> base::Result<std::string> {
    auto path = tool->get();
    if (!path) return base::fail(fmt::format("{} was not found", sources.nvidia_smi));
    std::vector<std::string> argv{*path};
    argv.insert(argv.end(), kLiveQuery.begin(), kLiveQuery.end());
    auto out =
        sources.run ? sources.run(ctx, argv) : quiet::Output(ctx.with_timeout(sources.limit), argv);
    if (!out && !base::look_path(*path)) tool->forget();
    return out;
  };
}

std::function<std::optional<NetCounters>()> NetDevCounters(std::string root) {
  return [path = base::join_path(root, "proc/net/dev")]() -> std::optional<NetCounters> {
    auto text = base::read_file(path);
    if (!text) return std::nullopt;
    return ParseNetDev(*text);
  };
}

void ForThisMachine(Sampler& sampler, const Sources& sources) {
  sampler.Query = LiveQuery(sources);
  sampler.Net = NetDevCounters(sources.root);
}

Sample::Clock::time_point Sampler::now() const { return Now ? Now() : Clock::now(); }

void Sampler::Measure(const base::Context& ctx) {
  std::lock_guard measuring(measure_mu_);
  Sample sample;
  sample.At = now();
  if (Query) {
    if (auto out = Query(ctx)) {
      auto rows = ParseSample(*out);
      if (!rows.empty()) {
        std::vector<std::optional<double>> power;
        for (const auto& row : rows) power.push_back(row.PowerW);
        sample.PowerW = rules::Total(power);
        sample.GPUs = std::move(rows);
      }
    }
  }
  std::optional<NetCounters> counters = Net ? Net() : std::nullopt;
  if (counters) {
    if (baseline_) {
      const double seconds = std::chrono::duration<double>(sample.At - baseline_->at).count();
      if (seconds > 0 && counters->rx >= baseline_->counters.rx &&
          counters->tx >= baseline_->counters.tx) {
        sample.NetRxKbps = kbps(counters->rx - baseline_->counters.rx, seconds);
        sample.NetTxKbps = kbps(counters->tx - baseline_->counters.tx, seconds);
      }
    }
    baseline_ = Baseline{sample.At, *counters};
  } else {
    baseline_.reset();
  }
  std::lock_guard lock(mu_);
  last_ = std::move(sample);
}

std::optional<Sample> Sampler::Latest() const {
  const auto max_age = MaxAge > Clock::duration::zero() ? MaxAge : Clock::duration(kDefaultMaxAge);
  const auto at = now();
  std::lock_guard lock(mu_);
  if (!last_ || last_->At < at - max_age) return std::nullopt;
  return last_;
}

base::async::Task<void> Sampler::Run(base::Context ctx, base::async::Pool& pool) {
  const auto every = Every > Clock::duration::zero() ? Every : Clock::duration(kDefaultEvery);
  // Captures nothing with a destructor: g++ 12 can destroy such captures of a
  // lambda made inside a coroutine twice. `ctx` lives in this frame throughout.
  const base::Context* context = &ctx;
  while (!ctx.done()) {
    co_await base::async::blocking(pool, [this, context] { Measure(*context); });
    if (!co_await base::async::sleep_for(ctx, every)) break;
  }
}

}  // namespace tarnwick::inspect
