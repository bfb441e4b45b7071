// What the agent holds after its model calls have ended. The relay on the I/O
// threads, as the link drives it, sends calls one after another to a loopback
// model server that answers at once (half of them streamed, half whole);
// after 1,000, 5,000 and 10,000 calls it prints the process's resident memory
// and the heap in use. Every call has ended by then, long before its limit
// (110 s whole, 600 s streamed): what the figures gain after the first
// thousand is held by calls that are over (target: within 64 KiB).
//   model_call_memory_bench [calls, default 10000]
#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <vector>

#include "agent/models/models.hpp"
#include "base/async.hpp"
#include "bench/bench_tools.hpp"
#include "bench/loopback_server.hpp"

using tarnwick::base::Context;

namespace {

const std::string kStream = [] {
  std::string body;
  for (int i = 0; i < 8; ++i) {
    body += R"(data: {"choices":[{"delta":{"content":"word"}}]})"
            "\n\n";
  }
  return body + "data: [DONE]\n\n";
}();
const std::string kWhole = R"({"choices":[{"message":{"content":"words"}}]})";

std::string answer(std::string_view, std::string_view body) {
  const bool stream = body.find(R"("stream":true)") != body.npos;
  const std::string& text = stream ? kStream : kWhole;
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                     stream ? "text/event-stream" : "application/json", text.size(), text);
}

long heap_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 10000;
  tarnwick::bench::LoopbackServer server(answer);
  server.start();
  auto owner = tarnwick::models::Set::Of(
      "bench", {{"m", fmt::format("http://127.0.0.1:{}", server.port()), "", 0, ""}});
  if (!owner) {
    std::fprintf(stderr, "%s\n", owner.error().message().c_str());
    return 1;
  }
  // One I/O thread, as tarnwick-agent runs.
  tarnwick::base::async::Runtime runtime(1, 1);
  const Context session = Context::background().with_cancel();
  const std::string body = R"({"messages":[{"role":"user","content":"hello"}]})";
  struct Row {
    int calls;
    long rss_kib, heap_kib;
  };
  std::vector<Row> rows;
  int failed = 0;
  std::size_t pieces = 0;
  for (int i = 1; i <= calls; ++i) {
    // Each call in a context of its own under the session's, as the link
    // makes them, ended once answered.
    const Context call = session.with_cancel();
    tarnwick::models::Emit emit;
    if (i % 2 == 0) {
      emit = [&](const std::string&) -> tarnwick::base::Status {
        ++pieces;
        return {};
      };
    }
    const auto got = boost::asio::co_spawn(runtime.executor(), owner->Relay(call, "m", body, emit),
                                           boost::asio::use_future)
                         .get();
    call.cancel();
    if (got.status != 200) ++failed;
    if (i == 1000 || i == 5000 || i == calls) {
      malloc_trim(0);
      rows.push_back({i, tarnwick::bench::rss_kib(), heap_kib()});
    }
  }
  runtime.stop();
  server.stop();

  std::printf("%d relayed calls (half streamed, %zu pieces), %d failed\n", calls, pieces, failed);
  std::printf("%8s %12s %12s %14s %14s\n", "calls", "RSS KiB", "heap KiB", "RSS since 1k",
              "heap since 1k");
  for (const auto& r : rows) {
    std::printf("%8d %12ld %12ld %14ld %14ld\n", r.calls, r.rss_kib, r.heap_kib,
                r.rss_kib - rows[0].rss_kib, r.heap_kib - rows[0].heap_kib);
  }
  const long grown =
      std::max(rows.back().rss_kib - rows[0].rss_kib, rows.back().heap_kib - rows[0].heap_kib);
  std::printf(
      "held per call after the first thousand: %.3f KiB; growth %ld KiB, target within "
      "64 KiB  %s\n",
      static_cast<double>(rows.back().heap_kib - rows[0].heap_kib) /
          std::max(1, rows.back().calls - rows[0].calls),
      grown, grown <= 64 ? "met" : "MISSED");
  return failed == 0 ? 0 : 1;
}
