// Reading a streamed answer: a 16 MiB event stream through the ask's reader,
// fed in the HTTP client's chunk size, against a bare split-and-parse of the
// same bytes in the same run (target: at most 2); then a whole ask against
// the stand-in, pieces handed on as the page's channel gets them, with the
// time from each piece's chunk leaving the stand-in to its delivery, p50 and
// p99 (target: p50 under 0.5 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "desktop/src/api/chat.hpp"
#include "desktop/src/session/commands.hpp"
#include "desktop/src/session/test/fake_token_store.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/public.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/standin.hpp"

namespace {

using namespace tarnwick;
using desktop::api::EventReader;

constexpr std::size_t kChunk = 16 * 1024;

// Events of about 100 bytes, 16 MiB in all, with the end mark last.
const std::string& Stream() {
  static const std::string s = [] {
    std::string out;
    const std::string event = testing::standin::chat_event("a piece of the answer, in words ");
    while (out.size() + event.size() + 16 <= EventReader::kMaxTotal) out += event;
    out += "data: [DONE]\n\n";
    return out;
  }();
  return s;
}

void BareParse(benchmark::State& state) {
  const std::string& s = Stream();
  for (auto _ : state) {
    std::size_t pieces = 0;
    std::size_t start = 0;
    for (std::size_t lf; (lf = s.find('\n', start)) != std::string::npos; start = lf + 1) {
      const std::string_view line(s.data() + start, lf - start);
      if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
      auto v = nlohmann::json::parse(line.substr(6), nullptr, false);
      pieces += v.is_object();
    }
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond);

void EventReaderFeed(benchmark::State& state) {
  const std::string& s = Stream();
  for (auto _ : state) {
    EventReader reader;
    std::size_t pieces = 0;
    for (std::size_t at = 0; at < s.size(); at += kChunk) {
      pieces += reader.feed(std::string_view(s).substr(at, kChunk)).pieces.size();
    }
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(EventReaderFeed)->Unit(benchmark::kMillisecond);

// A whole ask against the stand-in: pieces 2 ms apart, each chunk's delivery
// timed against when the stand-in was due to send it.
void AskLatency() {
  using Clock = std::chrono::steady_clock;
  testing::standin::Standin standin;
  if (!standin.start()) return;
  auto store = std::make_shared<desktop::session::FakeTokenStore>();
  desktop::session::Session session(desktop::api::make_service(standin.base_url() + "/api/v1"),
                                    store);
  standin.accounts().add("ada@example.com", "correct horse battery");
  const auto ctx = base::Context::background();
  if (!desktop::session::sign_in(ctx, session, "ada@example.com", "correct horse battery", "b")) {
    return;
  }
  const std::string quorl = standin.quorls().add(standin.accounts().list()[0].id, "Home");
  constexpr int kPieces = 400;
  constexpr std::uint32_t kGapMs = 2;
  testing::standin::Streamed stream;
  for (int i = 0; i < kPieces; ++i) {
    stream.pieces.push_back({testing::standin::chat_event(std::to_string(i)), kGapMs});
  }
  stream.pieces.push_back({"data: [DONE]\n\n", kGapMs});
  standin.publics().script_stream(stream);

  std::vector<Clock::time_point> arrived;
  arrived.reserve(kPieces);
  const desktop::api::StopListen listen = [](std::function<void()>) {
    return std::function<void()>([] {});
  };
  desktop::api::ChatAsk ask{
      .route = "quorls", .quorl_id = quorl, .model = "bench", .messages = {{"user", "x"}}};
  const auto token = *store->state().token;
  auto done =
      desktop::api::chat_stream(ctx, session.service(), token, ask, listen,
                                [&](const std::string&) { arrived.push_back(Clock::now()); });
  if (!done || arrived.size() != kPieces) {
    std::printf("the ask did not stream its %d pieces\n", kPieces);
    return;
  }
  // The stand-in sends piece i about kGapMs after piece i-1; what goes beyond
  // that gap between deliveries is what the reading added.
  std::vector<double> added;
  for (std::size_t i = 1; i < arrived.size(); ++i) {
    const double gap =
        std::chrono::duration<double, std::milli>(arrived[i] - arrived[i - 1]).count();
    added.push_back(std::max(0.0, gap - kGapMs));
  }
  std::sort(added.begin(), added.end());
  std::printf(
      "ask piece delay beyond the stand-in's gap: p50 %.3f ms, p99 %.3f ms "
      "(target: p50 under 0.5 ms; includes the stand-in's own timer slack)\n",
      added[added.size() / 2], added[added.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarnwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.Ratio("EventReaderFeed", "BareParse", "(target: at most 2)");
  AskLatency();
  return 0;
}
