// This computer's name, from the `hostname` command, else from the kernel.
#include <limits.h>
#include <unistd.h>

#include "base/child.hpp"
#include "base/text.hpp"
#include "desktop/src/report/report.hpp"

namespace tarnwick::desktop::report {

namespace {

using namespace std::chrono_literals;

// Enough for any name; more output is read and dropped.
constexpr std::size_t kMaxOutput = 64 * 1024;

// Runs `command` with no standard input, in its own process group, signals
// back at their defaults and no descriptor but the three; standard output is
// captured and standard error read and dropped. Killed, with its group, at the
// limit. None when it could not start or did not end in time.
std::optional<std::string> run_hidden(const std::vector<std::string>& command,
                                      std::chrono::milliseconds limit) {
  base::ChildSpec spec{command};
  spec.out = spec.err = base::Stream::pipe;
  base::RunOptions options;
  // Done only once the output is closed too, by whatever it left behind.
  options.take_group_on_exit = false;
  options.drain_after_exit = std::nullopt;
  options.max_output = kMaxOutput;
  auto ran = base::run(base::Context::background().with_timeout(limit), spec, options);
  if (!ran) return std::nullopt;
  return std::move(ran->out);
}

std::string kernel_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  return base::valid_utf8(name) ? name : std::string();
}

}  // namespace

std::string machine_name_from(const std::vector<std::string>& command,
                              std::chrono::milliseconds limit) {
  if (auto out = run_hidden(command, limit)) {
    std::string name(base::trim_space(base::decode_lossy(*out)));
    if (!name.empty()) return name;
  }
  return kernel_name();
}

std::string machine_name() { return machine_name_from({"hostname"}, 2s); }

}  // namespace tarnwick::desktop::report
