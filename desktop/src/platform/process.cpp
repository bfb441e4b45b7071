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

base::Result<Child> Child::spawn(const std::vector<std::string>& argv, const EnvPairs& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  base::ChildSpec spec{argv, std::vector<std::string>{}};
  for (const auto& [k, v] : vars) spec.env->push_back(k + "=" + v);
  auto started = base::Child::start(spec);
  if (!started) return base::fail(started.error());
  return Child(std::move(*started));
}

}  // namespace tarnwick::desktop::platform
