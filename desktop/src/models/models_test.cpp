#include "desktop/src/models/models.hpp"

#include "desktop/src/fleet/test/fixture.hpp"
#include "testing/standin/hosting.hpp"

namespace tarnwick::desktop::models {
namespace {

using session::FakeTokenStore;
using session::outcome;
using testing::standin::Scripted;

class ModelsTest : public fleet::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    quorl = standin.quorls().add(account, "Home");
    const api::Service& service = session->service();
    ASSERT_TRUE(api::api_send(
        ctx, service, {"PUT", service.url("/quorls/" + quorl + "/devices/" + this_computer)},
        token));
    join(quorl, "Home");
    hosting_path = "/api/v1/quorls/" + quorl + "/hosting";
    models_path = "/api/v1/quorls/" + quorl + "/models";
    standin.clear_requests();
  }
  api::CommandResult view() { return models(ctx, *session, home.agent, settings); }
  api::CommandResult order(std::string_view model, bool install,
                           std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return order_model(ctx, *session, home.agent, settings, model, install, limit);
  }

  std::string quorl;
  std::string hosting_path;
  std::string models_path;
};

const std::string kCatalogue =
    R"([{"name":"tinyllama-1.1b","title":"TinyLlama 1.1B Chat","about":"A small chat model",)"
    R"("licence":"Apache-2.0","parameters":"1.1B","min_vram_mb":2048,"size_bytes":669000000},)"
    R"({"name":"qwen2.5-0.5b","title":"Qwen2.5 0.5B Instruct","about":"","licence":"Apache-2.0",)"
    R"("parameters":"0.5B","min_vram_mb":1024,"size_bytes":398000000}])";

TEST_F(ModelsTest, OrdersAModelOntoThisComputerAndOffIt) {
  // Without the agent there is no "this", and no order.
  EXPECT_EQ(outcome(view()), R"({"catalogue":)" + kCatalogue + R"(,"this":null,"served":[]})");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + hosting_path, "GET " + models_path}));
  EXPECT_EQ(standin.requests()[0].header("Authorization"), "Bearer " + token);
  standin.clear_requests();
  EXPECT_EQ(outcome(order("tinyllama-1.1b", true)), "agent_silent/0");
  EXPECT_TRUE(standin.requests().empty());

  agent_answers();
  const std::string machine = R"({"device_id":")" + this_computer +
                              R"(","name":"rig","online":true,"can_host":true,)"
                              R"("vram_total_mb":null,"disk_free_mb":null,"hosting":)";
  EXPECT_EQ(outcome(view()),
            R"({"catalogue":)" + kCatalogue + R"(,"this":)" + machine + R"([]},"served":[]})");

  standin.clear_requests();
  const std::string order_path =
      "/api/v1/quorls/" + quorl + "/devices/" + this_computer + "/models/tinyllama-1.1b";
  const std::string downloading =
      R"([{"name":"tinyllama-1.1b","state":"downloading","done_bytes":null,"total_bytes":null,)"
      R"("detail":null}])";
  EXPECT_EQ(outcome(order("tinyllama-1.1b", true)), R"({"catalogue":)" + kCatalogue +
                                                        R"(,"this":)" + machine + downloading +
                                                        R"(},"served":[]})");
  EXPECT_EQ(sent(), (std::vector<std::string>{"PUT " + order_path, "GET " + hosting_path,
                                              "GET " + models_path}));
  EXPECT_TRUE(standin.requests()[0].body.empty());
  EXPECT_EQ(outcome(order("tinyllama-1.1b", true)), "taken/409");

  standin.hosting().set_state(this_computer, "tinyllama-1.1b", "ready");
  const auto served = view();
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["served"].dump(), R"([{"name":"tinyllama-1.1b","machines":["rig"]}])");

  standin.clear_requests();
  const auto removed = order("tinyllama-1.1b", false);
  ASSERT_TRUE(removed) << outcome(removed);
  EXPECT_EQ(sent().front(), "DELETE " + order_path);
  EXPECT_EQ((*removed)["this"]["hosting"].dump(), "[]");
  EXPECT_FALSE(standin.hosting().state(this_computer, "tinyllama-1.1b"));
  EXPECT_EQ(outcome(order("not-in-the-catalogue", true)), "not_found/404");
}

TEST_F(ModelsTest, ChecksComeInOrderAndSendNothing) {
  agent_answers();
  const struct {
    std::string model;
    bool sent;
  } names[] = {
      {"..", false},
      {".", false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {std::string(101, 'm'), false},
      {"caf\xC3\xA9", false},
      {std::string(95, 'm') + "-.:@_", true},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.model);
    standin.clear_requests();
    const auto got = order(c.model, true);
    if (c.sent) {
      EXPECT_EQ(outcome(got), "not_found/404");
      ASSERT_FALSE(standin.requests().empty());
      EXPECT_TRUE(standin.requests()[0].path.ends_with("/models/" + c.model));
    } else {
      EXPECT_EQ(outcome(got), "bad_answer/0");
      EXPECT_TRUE(standin.requests().empty());
    }
  }

  // A joined quorl whose id breaks the rule: nothing is sent either.
  join("has_underscore", "Home");
  standin.clear_requests();
  EXPECT_EQ(outcome(view()), "bad_answer/0");
  EXPECT_EQ(outcome(order("m", true)), "bad_answer/0");
  EXPECT_TRUE(standin.requests().empty());

  // No joined quorl: before the agent is asked.
  ASSERT_TRUE(pairing::settings_write(settings, pairing::Settings{}));
  const auto calls = home.calls().size();
  EXPECT_EQ(outcome(view()), "no_quorl/0");
  EXPECT_EQ(outcome(order("m", true)), "no_quorl/0");
  EXPECT_EQ(home.calls().size(), calls);

  // Signed out: before the settings file.
  ASSERT_TRUE(base::write_file_atomic(settings, "{not json"));
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(view()), "unauthenticated/401");
  EXPECT_EQ(outcome(order("m", true)), "unauthenticated/401");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(ModelsTest, TheOrdersAnswer) {
  agent_answers();
  const std::string order_path =
      "/api/v1/quorls/" + quorl + "/devices/" + this_computer + "/models/m";
  const struct {
    const char* name;
    Scripted reply;
    std::string want;  // "view" when the view follows
  } cases[] = {
      {"204 without a body", {.status = 204}, "view"},
      {"200 with {}", {.status = 200, .body = "{}"}, "view"},
      {"200 with null", {.status = 200, .body = " null "}, "view"},
      {"200 with OK", {.status = 200, .body = "OK"}, "bad_answer/0"},
      {"409 taken", {.status = 409, .body = R"({"error":"taken"})"}, "taken/409"},
      {"409 no_room",
       {.status = 409, .body = R"({"error":"no_room","retry_ms":5})"},
       "no_room/409"},
      {"no answer", {.drop = true}, "network/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.clear_requests();
    standin.script("PUT", order_path, c.reply);
    const auto got = order("m", true);
    if (c.want == "view") {
      EXPECT_TRUE(got) << outcome(got);
      EXPECT_EQ(sent().size(), 3u);
    } else {
      EXPECT_EQ(outcome(got), c.want);
      EXPECT_EQ(sent().size(), 1u) << "the view is not read after a failed order";
    }
  }
  // The order's own time limit.
  standin.clear_scripts();
  standin.script("PUT", order_path, Scripted{.status = 200, .delay_ms = 3000});
  EXPECT_EQ(outcome(order("m", true, std::chrono::milliseconds(300))), "network/0");
  // The order went through, the view read after it did not.
  standin.clear_scripts();
  standin.script("PUT", order_path, Scripted{.status = 204});
  standin.script("GET", models_path, Scripted{.drop = true});
  EXPECT_EQ(outcome(order("m", true)), "network/0");
}

TEST_F(ModelsTest, TheRecordsAsReadAndWritten) {
  agent_answers();
  const std::string me = this_computer;
  const std::string none = R"({"models":[]})";
  const struct {
    const char* name;
    std::string hosting;
    std::string served;
    std::string want;
  } cases[] = {
      {"empty", R"({"catalogue":[],"machines":[]})", none,
       R"({"catalogue":[],"this":null,"served":[]})"},
      {"a bare machine and a bare model",
       R"({"catalogue":[{"name":"m","title":"M"}],"machines":[{"device_id":")" + me +
           R"(","name":"n","x":1}]})",
       R"({"models":[["m"]]})",
       R"({"catalogue":[{"name":"m","title":"M","about":"","licence":"","parameters":"",)"
       R"("min_vram_mb":0,"size_bytes":0}],"this":{"device_id":")" +
           me +
           R"(","name":"n","online":false,"can_host":false,"vram_total_mb":null,)"
           R"("disk_free_mb":null,"hosting":[]},"served":[{"name":"m","machines":[]}]})"},
      {"the first of two machines, hosted entries whole",
       R"({"catalogue":[],"machines":[{"device_id":"other","name":"o"},)"
       R"({"device_id":")" +
           me +
           R"(","name":"first","vram_total_mb":null,"disk_free_mb":18446744073709551615,)"
           R"("hosting":[{"name":"m","state":"weird","done_bytes":1,"total_bytes":2,"detail":null},)"
           R"(["n","failed",null,null,"no room"]]},{"device_id":")" +
           me + R"(","name":"second"}]})",
       R"({"models":[{"name":"m","machines":["a","b"]}]})",
       R"({"catalogue":[],"this":{"device_id":")" + me +
           R"(","name":"first","online":false,"can_host":false,"vram_total_mb":null,)"
           R"("disk_free_mb":18446744073709551615,"hosting":[{"name":"m","state":"weird",)"
           R"("done_bytes":1,"total_bytes":2,"detail":null},{"name":"n","state":"failed",)"
           R"("done_bytes":null,"total_bytes":null,"detail":"no room"}]},)"
           R"("served":[{"name":"m","machines":["a","b"]}]})"},
      {"another case is another device",
       R"({"catalogue":[],"machines":[{"device_id":")" + me + R"(X","name":"n"}]})", none,
       R"({"catalogue":[],"this":null,"served":[]})"},
      {"vram -1",
       R"({"catalogue":[],"machines":[{"device_id":"d","name":"n","vram_total_mb":-1}]})", none,
       "bad_answer/0"},
      {"vram 8.5",
       R"({"catalogue":[],"machines":[{"device_id":"d","name":"n","vram_total_mb":8.5}]})", none,
       "bad_answer/0"},
      {"no title", R"({"catalogue":[{"name":"m"}],"machines":[]})", none, "bad_answer/0"},
      {"about null", R"({"catalogue":[{"name":"m","title":"t","about":null}],"machines":[]})", none,
       "bad_answer/0"},
      {"hosted without state",
       R"({"catalogue":[],"machines":[{"device_id":"d","name":"n","hosting":[{"name":"m"}]}]})",
       none, "bad_answer/0"},
      {"no machines", R"({"catalogue":[]})", none, "bad_answer/0"},
      {"an empty body", "", none, "bad_answer/0"},
      {"a served array too long", R"({"catalogue":[],"machines":[]})", R"({"models":[["m",[],1]]})",
       "bad_answer/0"},
      {"no models key", R"({"catalogue":[],"machines":[]})", "{}", "bad_answer/0"},
      {"a key twice", R"({"catalogue":[],"machines":[],"machines":[]})", none, "bad_answer/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.clear_requests();
    standin.script("GET", hosting_path, Scripted{.status = 200, .body = c.hosting});
    standin.script("GET", models_path, Scripted{.status = 200, .body = c.served});
    EXPECT_EQ(outcome(view()), c.want);
  }

  // A failing hosting read sends no second request; a failing second read
  // leaves no partial view.
  for (const auto& k : session::failure_kinds(R"({"catalogue":[],"machines":[]})")) {
    SCOPED_TRACE(k.name);
    standin.clear_scripts();
    standin.clear_requests();
    standin.script("GET", hosting_path, k.reply);
    EXPECT_EQ(outcome(view()), k.want);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + hosting_path});
    standin.clear_scripts();
    standin.script("GET", models_path, k.reply);
    const auto second = view();
    EXPECT_EQ(outcome(second), k.want);
    if (!second) {
      EXPECT_EQ(second.error().retry_ms, k.retry_ms);
    }
  }
}

}  // namespace
}  // namespace tarnwick::desktop::models
