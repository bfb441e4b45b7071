// tarnwick-standin: the stand-in service as a program, for scripts/try and for
// tests that need it in another process.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "testing/standin/standin.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tarnwick-standin [--port N]\n"
    "  --port N   the port to listen on at 127.0.0.1; 0 picks a free one (default 0)\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "tarnwick-standin: %s\n%s", message.c_str(), kUsage);
  return 2;
}

bool parse_port(std::string_view text, std::uint16_t* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) {
    return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--port" && name != "-port") {
      if (!arg.starts_with('-')) return usage_error("unexpected argument: " + std::string(arg));
      return usage_error("unknown flag: " + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= argc) return usage_error("flag needs a value: --port");
      value = argv[++i];
    }
    if (!parse_port(value, &port)) {
      return usage_error("invalid value \"" + std::string(value) +
                         "\" for --port: want a port from 0 to 65535");
    }
  }

  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tarnwick::testing::standin::Standin standin;
  if (auto started = standin.start(port); !started) {
    std::fprintf(stderr, "tarnwick-standin: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", standin.base_url().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  standin.stop();
  return 0;
}
