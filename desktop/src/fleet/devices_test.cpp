#include "desktop/src/fleet/test/fixture.hpp"

namespace tarnwick::desktop::fleet {
namespace {

using session::FakeTokenStore;
using session::outcome;
using testing::standin::Scripted;

std::string device(const std::string& id, const std::string& name) {
  return R"({"id":")" + id + R"(","kind":"computer","name":")" + name +
         R"(","platform":"linux","approval":"approved","online":false,"state":null,)"
         R"("last_seen_at":null})";
}

TEST_F(FleetTest, DevicesAreListedRenamedAndRemovedButNeverThisComputer) {
  const std::string other = standin.quorls().add_device(account, "laptop");
  const std::string q = standin.quorls().add(account, "Lab");
  standin.clear_requests();

  // The agent silent: nothing is marked, and this computer can be removed.
  EXPECT_EQ(outcome(devices_view(ctx, *session, home.agent)),
            R"({"devices":[)" + device(this_computer, "rig") + "," + device(other, "laptop") +
                R"(],"this_device":null})");

  agent_answers();
  const auto renamed = device_rename(ctx, *session, home.agent, other, "\u2003Old laptop ");
  ASSERT_TRUE(renamed) << outcome(renamed);
  EXPECT_EQ(renamed->dump(), R"({"devices":[)" + device(this_computer, "rig") + "," +
                                 device(other, "Old laptop") + R"(],"this_device":")" +
                                 this_computer + "\"}");
  EXPECT_EQ(standin.quorls().device_name(other), "Old laptop");

  // Its own id, byte for byte, is refused while the agent answers; nothing is sent.
  standin.clear_requests();
  EXPECT_EQ(outcome(device_remove(ctx, *session, home.agent, this_computer)), "this_computer/0");
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_EQ(standin.devices().size(), 2u);

  // Another device goes; a device already gone counts as removed.
  ASSERT_TRUE(standin.quorls().add_device(account, "x").size());
  ASSERT_TRUE(quorl_member(ctx, *session, home.agent, settings, q, other, true));
  standin.clear_requests();
  const auto removed = device_remove(ctx, *session, home.agent, other);
  ASSERT_TRUE(removed) << outcome(removed);
  EXPECT_EQ((*removed)["devices"].size(), 2u);
  EXPECT_EQ((*removed)["this_device"], this_computer);
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"DELETE /api/v1/devices/" + other, "GET /api/v1/devices"}));
  EXPECT_TRUE(standin.quorls().of_account(account)[0].devices.empty())
      << "the service took it out of its quorl too";
  EXPECT_TRUE(device_remove(ctx, *session, home.agent, other)) << "already gone";

  // Enrolment codes: what the service sent, in its order.
  standin.clear_requests();
  const auto codes = enrollment_codes(ctx, *session, 3);
  ASSERT_TRUE(codes) << outcome(codes);
  ASSERT_EQ(codes->size(), 3u);
  EXPECT_EQ((*codes)[0].dump().substr(0, 9), R"({"code":")");
  EXPECT_EQ((*codes)[0]["expires_at"], "2026-12-31T00:00:00Z");
  EXPECT_EQ(nlohmann::json::parse(standin.requests()[0].body), nlohmann::json({{"count", 3}}));
  standin.script("POST", "/api/v1/enrollment_codes",
                 Scripted{.status = 201, .body = R"({"codes":[{"code":"B"},["A",null]],"x":1})"});
  EXPECT_EQ(outcome(enrollment_codes(ctx, *session, 10)),
            R"([{"code":"B","expires_at":null},{"code":"A","expires_at":null}])");
  standin.clear_requests();
  EXPECT_EQ(outcome(enrollment_codes(ctx, *session, 0)), "invalid/0");
  EXPECT_EQ(outcome(enrollment_codes(ctx, *session, 11)), "invalid/0");
  EXPECT_EQ(outcome(enrollment_codes(ctx, *session, 256)), "invalid/0");
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_EQ(outcome(enrollment_codes(ctx, *session, 1)).size() > 2, true);
}

TEST_F(FleetTest, DeviceCommandsCheckBeforeSendingAndPassEveryServiceFailureOn) {
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("d/1")}) {
    SCOPED_TRACE(id);
    standin.clear_requests();
    EXPECT_EQ(outcome(device_rename(ctx, *session, home.agent, id, "rig")), "bad_answer/0");
    EXPECT_EQ(outcome(device_remove(ctx, *session, home.agent, id)), "bad_answer/0");
    EXPECT_TRUE(standin.requests().empty());
  }

  const std::string one = "/api/v1/devices/" + this_computer;
  const struct {
    const char* method;
    std::string path;
  } requests[] = {{"GET", "/api/v1/devices"},
                  {"PATCH", one},
                  {"DELETE", one},
                  {"POST", "/api/v1/enrollment_codes"}};
  for (const auto& r : requests) {
    for (const auto& kind : session::failure_kinds(R"({"devices":[],"codes":[]})")) {
      SCOPED_TRACE(std::string(r.method) + " " + kind.name);
      const std::string_view m = r.method;
      // DELETE takes a 404 as done and never reads a 2xx body.
      const bool done = m == "DELETE" && !kind.reply.drop &&
                        (kind.reply.status == 404 || kind.reply.status == 200);
      standin.clear_scripts();
      standin.script(r.method, r.path, kind.reply);
      api::CommandResult got;
      if (m == "GET") got = devices_view(ctx, *session, home.agent);
      if (m == "PATCH") got = device_rename(ctx, *session, home.agent, this_computer, "rig");
      if (m == "DELETE") got = device_remove(ctx, *session, home.agent, this_computer);
      if (m == "POST") got = enrollment_codes(ctx, *session, 2);
      if (done) {
        EXPECT_TRUE(got) << outcome(got);
        continue;
      }
      EXPECT_EQ(outcome(got), kind.want);
      if (!got) {
        EXPECT_EQ(got.error().retry_ms, kind.retry_ms);
      }
      EXPECT_EQ(store->state().token, token) << "a 401 from these commands keeps the token";
    }
  }

  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  standin.clear_requests();
  EXPECT_EQ(outcome(devices_view(ctx, *session, home.agent)), "unauthenticated/401");
  EXPECT_EQ(outcome(device_rename(ctx, *session, home.agent, "", "")), "unauthenticated/401");
  EXPECT_EQ(outcome(device_remove(ctx, *session, home.agent, "d/1")), "unauthenticated/401");
  EXPECT_EQ(outcome(enrollment_codes(ctx, *session, 0)), "unauthenticated/401");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(FleetTest, DeviceListsAndCodesAreReadStrictly) {
  const std::string bare = R"({"id":"d1","kind":null,"name":null,"platform":null,"approval":null,)"
                           R"("online":false,"state":null,"last_seen_at":null})";
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"only an id", R"({"devices":[{"id":"d1"}]})", "[" + bare + "]"},
      {"the array form and extra keys",
       R"({"devices":[["d1"],{"id":"d1","activity":{"x":1}}],"y":1})",
       "[" + bare + "," + bare + "]"},
      {"online true", R"({"devices":[{"id":"d1","online":true,"state":"busy"}]})",
       R"([{"id":"d1","kind":null,"name":null,"platform":null,"approval":null,"online":true,)"
       R"("state":"busy","last_seen_at":null}])"},
      {"empty", R"({"devices":[]})", "[]"},
      {"online null", R"({"devices":[{"id":"d1","online":null}]})", "bad_answer/0"},
      {"the third without id", R"({"devices":[{"id":"a"},{"id":"b"},{"name":"c"}]})",
       "bad_answer/0"},
      {"a number name", R"({"devices":[{"id":"d1","name":5}]})", "bad_answer/0"},
      {"an id twice", R"({"devices":[{"id":"d1","id":"d1"}]})", "bad_answer/0"},
      {"too long an array", R"({"devices":[["d1",null,null,null,null,false,null,null,1]]})",
       "bad_answer/0"},
      {"devices null", R"({"devices":null})", "bad_answer/0"},
      {"no devices", R"({"list":[]})", "bad_answer/0"},
      {"an empty body", "", "bad_answer/0"},
      {"10 MiB", R"({"devices":[{"id":")" + std::string(10u << 20, 'a'), "bad_answer/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/devices", Scripted{.status = 200, .body = c.body});
    const auto got = devices_view(ctx, *session, home.agent);
    EXPECT_EQ(got ? (*got)["devices"].dump() : outcome(got), c.want);
  }

  for (const std::string body :
       {R"({"codes":[{"expires_at":"x"}]})", R"({"codes":[{"code":null}]})", R"({"codes":null})",
        R"({"code":[]})", R"({"codes":[["a",null,1]]})", ""}) {
    SCOPED_TRACE(body);
    standin.clear_scripts();
    standin.script("POST", "/api/v1/enrollment_codes", Scripted{.status = 201, .body = body});
    EXPECT_EQ(outcome(enrollment_codes(ctx, *session, 1)), "bad_answer/0");
  }
}

}  // namespace
}  // namespace tarnwick::desktop::fleet
