// Verifying a signed job manifest whole (reading the envelope, base64, the
// signature, reading the document and every rule) against one bare Ed25519
// verification of the same payload bytes in the same run. Prints the ratio;
// the target is at most 3.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/guard/guard.hpp"
#include "agent/guard/test/sign.hpp"
#include "bench/ratio_reporter.hpp"

namespace {

using nlohmann::json;
namespace guard = tarnwick::guard;

constexpr std::int64_t kNow = 1'800'000'000;

// A job as the service sends one: a handful of code and data files, a
// container image and two volumes.
std::string Payload() {
  json files = json::array();
  for (int i = 0; i < 6; ++i) {
    files.push_back({{"name", "module_" + std::to_string(i) + ".py"},
                     {"sha256", std::string(64, "0123456789abcdef"[i])},
                     {"size", 4096 + i}});
  }
  json data = json::array();
  for (int i = 0; i < 4; ++i) {
    data.push_back({{"path", "dataset/shard-" + std::to_string(i) + ".parquet"},
                    {"sha256", std::string(64, "fedcba9876543210"[i])},
                    {"size", 1 << 20}});
  }
  return json{
      {"v", 2},
      {"job_id", "job-7f3a9c"},
      {"lease_id", "lease-91b2"},
      {"device_id", "dev-0123456789abcdef"},
      {"issued_at", kNow - 30},
      {"expires_at", kNow + 600},
      {"entry", "module_0.py"},
      {"files", files},
      {"data", data},
      {"screening", {{"verdict", "pass"}, {"rules_version", "2026.11"}, {"model_version", "s-4"}}},
      {"limits",
       {{"max_seconds", 3600},
        {"mem_mb", 16384},
        {"network", false},
        {"cpu_cores", 8},
        {"disk_mb", 20480}}},
      {"isolation", "container"},
      {"image",
       {{"reference", "registry.example.com/tarnwick/pytorch-runtime"},
        {"digest", "sha256:" + std::string(64, 'e')}}},
      {"volumes",
       {{{"id", "11111111-2222-3333-4444-555555555555"},
         {"name", "checkpoints"},
         {"size_mb", 10240}},
        {{"id", "66666666-7777-8888-9999-000000000000"}, {"name", "cache"}, {"size_mb", 2048}}}}}
      .dump();
}

struct Fixture {
  guard::testsign::Signer signer;
  std::string payload = Payload();
  std::string sig = signer.Sign(payload);
  std::string envelope = signer.Seal(payload);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BareVerify(benchmark::State& state) {
  const auto& f = fixture();
  const auto* key = reinterpret_cast<const unsigned char*>(f.signer.PublicKey().data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        reinterpret_cast<const unsigned char*>(f.sig.data()),
        reinterpret_cast<const unsigned char*>(f.payload.data()), f.payload.size(), key));
  }
}
BENCHMARK(BareVerify);

void ManifestVerify(benchmark::State& state) {
  const auto& f = fixture();
  const auto now = guard::Clock::time_point(std::chrono::seconds(kNow));
  if (!guard::Verify(f.envelope, f.signer.PublicKey(), "dev-0123456789abcdef", now)) {
    state.SkipWithError("the benchmark's manifest was refused");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        guard::Verify(f.envelope, f.signer.PublicKey(), "dev-0123456789abcdef", now));
  }
}
BENCHMARK(ManifestVerify);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarnwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\npayload: %zu bytes\n", fixture().payload.size());
  reporter.Ratio("ManifestVerify", "BareVerify", "(target: at most 3)");
  return 0;
}
