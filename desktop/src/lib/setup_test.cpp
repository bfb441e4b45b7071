#include "desktop/src/lib/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "desktop/config/app_context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/start.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/lib/test/app.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/report/report.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::lib {
namespace {

using tarnwick::testing::TempDir;
using test::TestApp;

TEST(Setup, TheAgentProgramAndTheRuntimePairFollowTheVariablesAndOurFolder) {
  TempDir with_runtime, with_folder, bare;
  ::mkdir((with_runtime / "runtime").c_str(), 0700);
  std::ofstream(with_runtime / "runtime/llama-server") << "#!/bin/sh\n";
  ::mkdir((with_folder / "runtime").c_str(), 0700);
  ::mkdir((with_folder / "runtime/llama-server").c_str(), 0700);
  const std::string runtime = with_runtime / "runtime/llama-server";
  using Pairs = platform::EnvPairs;
  struct Case {
    const char* what;
    std::optional<std::string> self, agent, runtime;
    std::string program;
    Pairs environment;
  };
  const std::vector<Case> cases{
      {"beside us, no runtime", bare / "tarnwick-desktop", {}, {}, bare / "tarnwick-agent", {}},
      {"the runtime beside us",
       with_runtime / "tarnwick-desktop",
       {},
       {},
       with_runtime / "tarnwick-agent",
       Pairs{{"TARNWICK_MODEL_RUNTIME", runtime}}},
      {"an empty runtime variable is passed over", with_runtime / "tarnwick-desktop", "", "",
       with_runtime / "tarnwick-agent", Pairs{{"TARNWICK_MODEL_RUNTIME", runtime}}},
      {"our own runtime variable is inherited instead",
       with_runtime / "tarnwick-desktop",
       "/opt/agent",
       "/opt/llama-server",
       "/opt/agent",
       {}},
      {"a folder is no runtime",
       with_folder / "tarnwick-desktop",
       {},
       {},
       with_folder / "tarnwick-agent",
       {}},
      {"a named agent need not exist", bare / "x", "relative/agent", {}, "relative/agent", {}},
      {"our own path unknown", {}, {}, {}, "tarnwick-agent", {}},
  };
  for (const auto& c : cases) {
    const auto got = agent_places(c.self, c.agent, c.runtime);
    EXPECT_EQ(got.program, c.program) << c.what;
    EXPECT_EQ(got.environment, c.environment) << c.what;
  }
}

// One whole setup per report address; the reporter cases come last, as the
// process-wide slot keeps the first reporter stored.
TEST(Setup, TheHookFillsTheStatesAndBuildsAReporterOnlyForAUsableAddress) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const std::string settings =
      home / ("config/" + std::string(config::app_identifier()) + "/settings.json");

  for (const char* dsn : {static_cast<const char*>(nullptr), " off ", "OFF",
                          "http://key@example.com/1", "https://errors.example.com/1"}) {
    if (dsn) {
      ::setenv("TARNWICK_SENTRY_DSN", dsn, 1);
    } else {
      ::unsetenv("TARNWICK_SENTRY_DSN");
    }
    TestApp app({"tarnwick-desktop"});
    manage_first_states(app.states());
    ASSERT_TRUE(setup_hook(app));
    EXPECT_EQ(app.states().get<report::Reports>()->reporter, nullptr) << (dsn ? dsn : "unset");
    EXPECT_FALSE(app.hidden);
    auto agent = app.states().get<agent::Agent>();
    EXPECT_EQ(agent->folder, home / "config/tarnwick");
    ASSERT_GE(agent->environment.size(), 2u);
    EXPECT_EQ(agent->environment[0], (std::pair<std::string, std::string>{
                                         "TARNWICK_MODEL_DIR", home / "data/tarnwick/models"}));
    EXPECT_EQ(agent->environment[1],
              (std::pair<std::string, std::string>{"TARNWICK_MODELS_FILE",
                                                   home / "config/tarnwick/models.json"}));
    ASSERT_TRUE(agent->leaving);
    EXPECT_FALSE(agent->leaving());
    app.states().get<Leaving>()->set = true;
    EXPECT_TRUE(agent->leaving()) << "the agent follows the application's leaving";
    EXPECT_NE(agent->control, nullptr);
    EXPECT_EQ(app.states().get<pairing::SettingsFile>()->path, settings);
    EXPECT_EQ(app.states().get<StatusLine>()->item->text(), "Starting\u2026");
    EXPECT_EQ(app.states().get<UpdateLine>()->item->text(), "Check for updates\u2026");
  }
  EXPECT_EQ(report::process_reporter(), nullptr);

  // A usable address with reports switched off: the reporter exists, disabled.
  pairing::Settings off;
  off.no_crash_reports = true;
  ASSERT_TRUE(pairing::settings_write(settings, off));
  ::setenv("TARNWICK_SENTRY_DSN", "  https://pub@errors.example.com:443/org/7/  ", 1);
  TestApp app({"/opt/tarnwick/tarnwick-desktop", "--x", "--hidden"});
  manage_first_states(app.states());
  ASSERT_TRUE(setup_hook(app));
  EXPECT_TRUE(app.hidden) << "--hidden anywhere among the arguments";
  auto reporter = app.states().get<report::Reports>()->reporter;
  ASSERT_NE(reporter, nullptr);
  EXPECT_FALSE(reporter->enabled());
  EXPECT_EQ(reporter->endpoint, "https://errors.example.com/api/org/7/envelope/");
  EXPECT_EQ(reporter->key, "pub");
  EXPECT_EQ(reporter->release, "0.2.0");
  EXPECT_EQ(report::process_reporter(), reporter);
  std::vector<std::string> kept;
  for (const auto& s : private_strings(home.path(), report::machine_name())) {
    if (s.size() >= 4) kept.push_back(s);
  }
  EXPECT_EQ(reporter->private_strings, kept);
  EXPECT_EQ(private_strings(std::nullopt, ""), (std::vector<std::string>{"", "my-computer"}))
      << "no home, no name: the device name is still there";
  ::unsetenv("TARNWICK_SENTRY_DSN");
}

}  // namespace
}  // namespace tarnwick::desktop::lib
