#include "agent/quiet/quiet.hpp"

#include <fmt/format.h>
#include <string.h>

#include <cctype>

#include "base/child.hpp"

namespace tarnwick::quiet {

base::Result<Exit> Run(const base::Context& ctx, const Command& command) {
  base::ChildSpec spec{command.argv, command.env, command.dir};
  spec.out = spec.err = base::Stream::pipe;
  auto ran = base::run(ctx, spec);
  if (!ran) return base::fail(ran.error());
  return Exit{ran->ended.code, ran->ended.signal, std::move(ran->out), std::move(ran->err)};
}

std::string Exit::describe() const {
  if (signal != 0) {
    const char* descr = ::sigdescr_np(signal);
    std::string text = descr ? descr : fmt::format("signal {}", signal);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

base::Result<std::string> Output(const base::Context& ctx, const std::vector<std::string>& argv) {
  Command command;
  command.argv = argv;
  auto ran = Run(ctx, command);
  if (!ran) return base::fail(ran.error());
  if (!ran->ok()) return base::fail(fmt::format("{}: {}", argv[0], ran->describe()));
  return std::move(ran->out);
}

}  // namespace tarnwick::quiet
