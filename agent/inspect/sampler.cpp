#include "agent/inspect/sampler.hpp"

#include <charconv>
#include <cmath>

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

std::function<base::Result<std::string>(const base::Context&)> LiveQuery(Sources sources) {
  return [sources = std::move(sources)](const base::Context& ctx) -> base::Result<std::string> {
    std::vector<std::string> argv{sources.nvidia_smi};
    argv.insert(argv.end(), kLiveQuery.begin(), kLiveQuery.end());
    if (sources.run) return sources.run(ctx, argv);
    return quiet::Output(ctx.with_timeout(sources.limit), argv);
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

Sampler::Clock::time_point Sampler::now() const { return Now ? Now() : Clock::now(); }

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
