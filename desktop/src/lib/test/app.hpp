// For tests: the dispatcher driven in this process, as the shell drives it,
// through an application handle with no window and a catcher of each call's
// one answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/config/app_context.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib::test {

// What the page receives: resolved or rejected, and the value's JSON text as
// it arrived (so key order shows).
struct Answer {
  bool ok = false;
  std::string text;

  nlohmann::json json() const { return nlohmann::json::parse(text); }
  bool operator==(const Answer&) const = default;
};
void PrintTo(const Answer& a, std::ostream* os);

// Collects one call's answer, from whatever thread gives it.
class Catcher final : public shell::Responder {
 public:
  void message(std::uint64_t, std::uint64_t, std::string) override {}
  void answer(bool ok, std::string json,
              std::vector<std::pair<std::uint64_t, std::uint64_t>>) override;
  bool answered() const;
  // The answer; a rejection "(no answer)" when none came within a minute.
  Answer wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> got_;
};

// The application as the commands reach it, with the real configuration, a
// start-at-login entry for an installed program, and no window: what the
// commands ask of the window and the event loop is kept for the test to see.
class TestApp final : public shell::AppHandle {
 public:
  explicit TestApp(std::vector<std::string> args = {});
  const config::AppContext& context() const override { return context_; }
  shell::States& states() override { return states_; }
  const std::vector<std::string>& args() const override { return args_; }
  const platform::StartAtLogin& start_at_login() const override { return start_; }
  void exit(int code) override { exit_code = code; }
  void show_main_window() override {}
  void hide_main_window() override { hidden = true; }

  std::optional<int> exit_code;
  bool hidden = false;

 private:
  config::AppContext context_;
  shell::States states_;
  platform::StartAtLogin start_;
  std::vector<std::string> args_;
};

// Dispatches the call and waits for its answer; none when the dispatcher does
// not take it.
std::optional<Answer> call(shell::AppHandle& app, const std::string& name,
                           const std::string& args = "{}");

}  // namespace tarnwick::desktop::lib::test
