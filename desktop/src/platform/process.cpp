#include "desktop/src/platform/process.hpp"

#include <map>

extern char** environ;

namespace tarnwick::desktop::platform {

base::Result<Captured> run_capture(const std::vector<std::string>& argv) {
  base::ChildSpec spec{argv};
  spec.out = base::Stream::pipe;
  spec.err = base::Stream::null;
  spec.own_group = false;
  base::RunOptions options;
  options.take_group_on_exit = false;
  options.drain_after_exit = std::nullopt;
  auto ran = base::run(base::Context::background(), spec, options);
  if (!ran) return base::fail(ran.error());
  return Captured{ran->ended.status(), std::move(ran->out)};
}

std::vector<std::string> environment_with(const EnvPairs& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

base::Result<Ran> run_with_input(const std::vector<std::string>& argv, const EnvPairs& env,
                                 const std::string& input) {
  base::ChildSpec spec{argv, environment_with(env)};
  spec.in = input.empty() ? base::Stream::null : base::Stream::pipe;
  spec.out = base::Stream::null;
  spec.err = base::Stream::pipe;
  base::RunOptions options;
  options.input = input;
  options.max_output = 1 << 20;
  auto ran = base::run(base::Context::background(), spec, options);
  if (!ran) return base::fail(ran.error());
  return Ran{ran->ended.status(), std::move(ran->err)};
}

base::Result<Child> Child::spawn(const std::vector<std::string>& argv, const EnvPairs& env,
                                 const ChildOutput& output) {
  base::ChildSpec spec{argv, environment_with(env)};
  if (output.quiet) {
    spec.out = base::Stream::null;
    spec.err = output.err_fd >= 0 ? base::Stream::fd : base::Stream::null;
    spec.fds[2] = output.err_fd;
  }
  auto started = base::Child::start(spec);
  if (!started) return base::fail(started.error());
  return Child(std::move(*started));
}

}  // namespace tarnwick::desktop::platform
