#include "desktop/src/lib/test/app.hpp"

#include <chrono>
#include <memory>

#include "desktop/src/lib/dispatch.hpp"

namespace tarnwick::desktop::lib::test {

void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.text; }

void Catcher::answer(bool ok, std::string json,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>) {
  std::lock_guard lock(mu_);
  got_ = Answer{ok, std::move(json)};
  cv_.notify_all();
}

bool Catcher::answered() const {
  std::lock_guard lock(mu_);
  return got_.has_value();
}

Answer Catcher::wait() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.has_value(); });
  // A JSON text too, so a test that reads the value reads this one.
  return got_.value_or(Answer{false, nlohmann::json("(no answer)").dump()});
}

TestApp::TestApp(std::vector<std::string> args)
    : context_(config::app_context()),
      start_(context_.identifier, "Tarnwick", "/opt/tarnwick/tarnwick-desktop", {"--hidden"}),
      args_(std::move(args)) {}

std::optional<Answer> call(shell::AppHandle& app, const std::string& name,
                           const std::string& args) {
  auto catcher = std::make_shared<Catcher>();
  shell::Call c{name, args, std::make_shared<shell::Resolver>(catcher), {}};
  if (!invoke_dispatch(c, app)) return std::nullopt;
  // Only the dispatcher's hold on the call is left: a body that drops it
  // without answering rejects it.
  c.resolver.reset();
  return catcher->wait();
}

}  // namespace tarnwick::desktop::lib::test
