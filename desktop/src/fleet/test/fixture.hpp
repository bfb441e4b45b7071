// What the fleet commands' tests share: a signed-in account at the stand-in,
// this computer enrolled in it with the fake agent answering for it, and the
// settings file.
#pragma once

#include <optional>
#include <string>

#include "base/child.hpp"
#include "base/files.hpp"
#include "desktop/src/agent/test/fake_agent.hpp"
#include "desktop/src/fleet/fleet.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/session/test/signed_in.hpp"
#include "testing/standin/quorls.hpp"

namespace tarnwick::desktop::fleet {

class FleetTest : public session::SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    this_computer = standin.quorls().add_device(account, "rig");
    standin.clear_requests();
  }
  // The agent answers with this computer's device id (or with `device_id`).
  void agent_answers() { agent_answers_as(this_computer); }
  void agent_answers_as(const std::string& device_id) {
    // A control file left by an agent before is not this one's.
    (void)base::remove_file(home.agent.folder + "/control.json");
    ASSERT_TRUE(home.plan({{"connect",
                            {{"control", "ok"},
                             {"status",
                              {{"version", "0.7.0"},
                               {"device_id", device_id},
                               {"name", "rig"},
                               {"server", "http://x"},
                               {"connected", true},
                               {"paused", false},
                               {"can_run_jobs", true}}}}}}));
    ASSERT_TRUE(home.enrol());
    running = home.run_elsewhere();
    ASSERT_TRUE(running);
  }
  void join(const std::string& id, const std::string& name) {
    pairing::Settings s;
    s.quorl = api::Quorl{id, name};
    ASSERT_TRUE(pairing::settings_write(settings, s));
  }
  std::string settings_text() const { return base::read_file(settings).value_or("(none)"); }

  testing::FakeAgentHome home;
  std::optional<base::Child> running;
  std::string settings = home.dir / "app/settings.json";
  std::string this_computer;
};

}  // namespace tarnwick::desktop::fleet
