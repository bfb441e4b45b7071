// The device channel's frame code against a bare nlohmann parse and dump of
// the same messages in the same run: decoding (with and without reading the
// payload the session reads) and encoding. Prints each as a ratio to its bare
// counterpart; the target is at most 1.5 for decoding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/link/detail/payload.hpp"
#include "agent/link/frame.hpp"
#include "bench/ratio_reporter.hpp"

namespace {

using nlohmann::json;
using tarnwick::link::Frame;

// What a connected agent reads and writes most: replies, heartbeats, events
// with raw inputs and bodies, and its readings.
std::vector<std::string> Samples() {
  std::string messages;
  for (int i = 0; i < 24; ++i) {
    if (i > 0) messages += ",";
    messages += R"({"role":"user","content":"Tell me about the weather in place number )" +
                std::to_string(i) + R"( and why the sky looks the way it does in the evening."})";
  }
  const std::string key(64, 'a');
  return {
      R"(["1","1","device:dev-0123456789abcdef","phx_reply",{"status":"ok","response":{"approval":"approved","drop":[],"heartbeat_sec":30,"job":null,"manifest_key":")" +
          key + R"(","reason":"","reconcile":false,"retry_ms":0,"tasks":[]}}])",
      R"([null,"2","phoenix","phx_reply",{"status":"ok","response":{}}])",
      R"(["1","3","device:dev-0123456789abcdef","phx_reply",{"status":"ok","response":{}}])",
      R"(["1",null,"device:dev-0123456789abcdef","task",{"id":"task-7f3a","workload":"cpu-hash@1","input":{"seconds":30,"seed":12345,"threads":8}}])",
      R"(["1",null,"device:dev-0123456789abcdef","infer",{"id":"call-1","model":"qwen2.5-7b-instruct","stream":true,"body":{"model":"qwen2.5-7b-instruct","stream":true,"temperature":0.7,"messages":[)" +
          messages + "]}}]",
      R"(["1","9","device:dev-0123456789abcdef","heartbeat",{"can_run_jobs":true,"gpus":[{"util_pct":97.5,"memory_used_mb":20480,"memory_total_mb":24576,"temperature_c":71,"power_w":281.4},{"util_pct":3,"memory_used_mb":512,"memory_total_mb":24576,"temperature_c":40,"power_w":31.2}],"net_rx_kbps":120.5,"net_tx_kbps":33.25,"power_w":312.6,"state":"running","workloads":["cpu-hash@1","gpu-bench@1"]}])",
  };
}

const std::vector<std::string>& samples() {
  static const auto s = Samples();
  return s;
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& s : samples()) n += s.size();
  return n;
}

void BareParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : samples()) benchmark::DoNotOptimize(json::parse(s));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BareParse);

void FrameDecode(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : samples()) benchmark::DoNotOptimize(tarnwick::link::UnmarshalJSON(s));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(FrameDecode);

// The frame and then its payload, as the session reads them.
void FrameDecodeAndRead(benchmark::State& state) {
  using K = tarnwick::link::payload::Field::Kind;
  for (auto _ : state) {
    for (const auto& s : samples()) {
      auto f = tarnwick::link::UnmarshalJSON(s);
      if (f->Event == "phx_reply") {
        benchmark::DoNotOptimize(tarnwick::link::payload::ReadReply(f->Payload));
      } else {
        std::string id, a, b, raw;
        bool flag = false;
        benchmark::DoNotOptimize(
            tarnwick::link::payload::Read(f->Payload, {{"id", K::Text, &id},
                                                       {"workload", K::Text, &a},
                                                       {"model", K::Text, &b},
                                                       {"input", K::Raw, &raw},
                                                       {"body", K::Raw, &raw},
                                                       {"stream", K::Flag, nullptr, &flag}}));
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(FrameDecodeAndRead);

void BareDump(benchmark::State& state) {
  std::vector<json> docs;
  for (const auto& s : samples()) docs.push_back(json::parse(s));
  for (auto _ : state) {
    for (const auto& d : docs) benchmark::DoNotOptimize(d.dump());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BareDump);

void FrameEncode(benchmark::State& state) {
  std::vector<Frame> frames;
  for (const auto& s : samples()) frames.push_back(*tarnwick::link::UnmarshalJSON(s));
  for (auto _ : state) {
    for (const auto& f : frames) benchmark::DoNotOptimize(tarnwick::link::MarshalJSON(f));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(FrameEncode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarnwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  reporter.Ratio("FrameDecode", "BareParse", "(target: at most 1.5)");
  reporter.Ratio("FrameDecodeAndRead", "BareParse",
                 "(the frame and the payload the session reads)");
  reporter.Ratio("FrameEncode", "BareDump", "");
  return 0;
}
