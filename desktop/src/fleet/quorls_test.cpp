#include <functional>

#include "desktop/src/fleet/test/fixture.hpp"

namespace tarnwick::desktop::fleet {
namespace {

using session::FakeTokenStore;
using session::outcome;
using testing::standin::Scripted;

std::string machine(const std::string& name, const std::string& device) {
  return R"({"kind":"own","name":")" + name +
         R"(","ready":false,"not_ready":"offline","device_id":")" + device +
         R"(","lease_id":null})";
}

TEST_F(FleetTest, QuorlsAreMadeRenamedFilledAndDeletedWithTheJoinedQuorlInStep) {
  agent_answers();
  const std::string other = standin.quorls().add_device(account, "laptop");
  standin.clear_requests();

  const auto made = quorl_create(ctx, *session, home.agent, " \u00a0Render farm\t ");
  ASSERT_TRUE(made) << outcome(made);
  ASSERT_EQ(standin.quorls().of_account(account).size(), 1u);
  const std::string q = standin.quorls().of_account(account)[0].id;
  EXPECT_EQ(nlohmann::json::parse(standin.requests()[0].body),
            nlohmann::json({{"name", "Render farm"}}));
  EXPECT_EQ(made->dump(), R"({"quorls":[{"id":")" + q +
                              R"(","name":"Render farm","public":false,"machines":[]}],)"
                              R"("this_device":")" +
                              this_computer + "\"}");
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /api/v1/quorls", "GET /api/v1/quorls",
                                              "GET /api/v1/quorls/" + q}));

  // This computer in: the settings file now names the quorl as the service does.
  join("q-old", "Old");
  const auto in = quorl_member(ctx, *session, home.agent, settings, q, this_computer, true);
  ASSERT_TRUE(in) << outcome(in);
  EXPECT_EQ((*in)["quorls"][0]["machines"].dump(), "[" + machine("rig", this_computer) + "]");
  EXPECT_EQ(pairing::settings_parse(settings).quorl, (api::Quorl{q, "Render farm"}));

  // Another device in and out never touches the file.
  const std::string before = settings_text();
  ASSERT_TRUE(quorl_member(ctx, *session, home.agent, settings, q, other, true));
  EXPECT_EQ(settings_text(), before);

  // Renaming the joined quorl renames it in the file; the same name writes nothing.
  ASSERT_TRUE(quorl_rename(ctx, *session, home.agent, settings, q, "  Lab  "));
  EXPECT_EQ(pairing::settings_parse(settings).quorl, (api::Quorl{q, "Lab"}));
  ASSERT_TRUE(base::write_file_atomic(settings, settings_text() + "  "));
  const std::string marked = settings_text();
  ASSERT_TRUE(quorl_rename(ctx, *session, home.agent, settings, q, "Lab"));
  EXPECT_EQ(settings_text(), marked) << "an unchanged name is not written";

  const auto out = quorl_member(ctx, *session, home.agent, settings, q, other, false);
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ((*out)["quorls"][0]["machines"].dump(), "[" + machine("rig", this_computer) + "]");
  EXPECT_EQ(settings_text(), marked);

  // Deleting another quorl leaves the file; deleting the joined one clears it.
  const std::string spare = standin.quorls().add(account, "Spare");
  ASSERT_TRUE(quorl_delete(ctx, *session, home.agent, settings, spare));
  EXPECT_EQ(settings_text(), marked);
  standin.clear_requests();
  const auto gone = quorl_delete(ctx, *session, home.agent, settings, q);
  ASSERT_TRUE(gone) << outcome(gone);
  EXPECT_EQ(gone->dump(), R"({"quorls":[],"this_device":")" + this_computer + "\"}");
  EXPECT_EQ(pairing::settings_parse(settings).quorl, std::nullopt);
  EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE /api/v1/quorls/" + q, "GET /api/v1/quorls"}));
  EXPECT_TRUE(standin.quorls().of_account(account).empty());
}

TEST_F(FleetTest, ThisComputerMovesTheJoinedQuorlOnlyWhileItsAgentAnswers) {
  const std::string a = standin.quorls().add(account, "A");
  const std::string b = standin.quorls().add(account, "B");
  join(a, "A");
  const std::string joined = settings_text();

  // The agent silent: the service changes, the file does not, nothing is marked.
  const auto silent = quorl_member(ctx, *session, home.agent, settings, b, this_computer, true);
  ASSERT_TRUE(silent) << outcome(silent);
  EXPECT_EQ((*silent)["this_device"], nullptr);
  EXPECT_EQ(standin.quorls().of_account(account)[1].devices,
            std::vector<std::string>{this_computer});
  EXPECT_EQ(settings_text(), joined);

  agent_answers();
  ASSERT_TRUE(quorl_member(ctx, *session, home.agent, settings, b, this_computer, true));
  EXPECT_EQ(pairing::settings_parse(settings).quorl, (api::Quorl{b, "B"}));
  // Out of a quorl that is not the joined one: the file stays.
  ASSERT_TRUE(quorl_member(ctx, *session, home.agent, settings, a, this_computer, true));
  join(b, "B");
  const std::string on_b = settings_text();
  ASSERT_TRUE(quorl_member(ctx, *session, home.agent, settings, a, this_computer, false));
  EXPECT_EQ(settings_text(), on_b);
  ASSERT_TRUE(quorl_member(ctx, *session, home.agent, settings, b, this_computer, false));
  EXPECT_EQ(pairing::settings_parse(settings).quorl, std::nullopt);

  // In, but the detail then answers 404: the quorl is not listed, the file stays.
  join(a, "A");
  standin.script("GET", "/api/v1/quorls/" + b, Scripted{.status = 404, .body = "{}"});
  const auto hidden = quorl_member(ctx, *session, home.agent, settings, b, this_computer, true);
  ASSERT_TRUE(hidden) << outcome(hidden);
  EXPECT_EQ((*hidden)["quorls"].size(), 1u);
  EXPECT_EQ(settings_text(), joined);

  // A settings file that cannot be written: "settings", the service changed.
  standin.clear_scripts();
  (void)base::remove_file(settings + ".lock");
  ASSERT_TRUE(base::make_dirs(settings + ".lock"));
  EXPECT_EQ(outcome(quorl_member(ctx, *session, home.agent, settings, b, this_computer, true)),
            "settings/0");
  EXPECT_EQ(outcome(quorl_delete(ctx, *session, home.agent, settings, a)), "settings/0");
  EXPECT_EQ(standin.quorls().of_account(account).size(), 1u) << "the quorl is gone all the same";
  EXPECT_EQ(settings_text(), joined);
}

// The settings lock cannot be taken (its file's place is a folder): a
// command with nothing to write to the file answers as ever; one that must
// write answers "settings".
TEST_F(FleetTest, WithoutTheSettingsLockOnlyAChangeOfTheFileFails) {
  agent_answers();
  const std::string a = standin.quorls().add(account, "A");
  const std::string b = standin.quorls().add(account, "B");
  const std::string other = standin.quorls().add_device(account, "laptop");
  join(a, "A");
  (void)base::remove_file(settings + ".lock");
  ASSERT_TRUE(base::make_dirs(settings + ".lock"));
  const std::string joined = settings_text();
  const struct {
    const char* name;
    std::function<api::CommandResult()> call;
    const char* want;  // "view" for an answer
  } cases[] = {
      {"rename another quorl",
       [&] { return quorl_rename(ctx, *session, home.agent, settings, b, "B2"); }, "view"},
      {"rename the joined one to its name",
       [&] { return quorl_rename(ctx, *session, home.agent, settings, a, "A"); }, "view"},
      {"another device in",
       [&] { return quorl_member(ctx, *session, home.agent, settings, a, other, true); }, "view"},
      {"this computer into the joined one again",
       [&] { return quorl_member(ctx, *session, home.agent, settings, a, this_computer, true); },
       "view"},
      {"this computer into another quorl",
       [&] { return quorl_member(ctx, *session, home.agent, settings, b, this_computer, true); },
       "settings/0"},
      {"this computer out of another quorl",
       [&] { return quorl_member(ctx, *session, home.agent, settings, b, this_computer, false); },
       "view"},
      {"delete another quorl", [&] { return quorl_delete(ctx, *session, home.agent, settings, b); },
       "view"},
      {"rename the joined one",
       [&] { return quorl_rename(ctx, *session, home.agent, settings, a, "A2"); }, "settings/0"},
  };
  for (const auto& c : cases) {
    const auto got = c.call();
    EXPECT_EQ(got ? "view" : outcome(got), c.want) << c.name;
    EXPECT_EQ(settings_text(), joined) << c.name;
  }
}

TEST_F(FleetTest, TheNameRuleAndTheIdsAreCheckedBeforeAnythingIsSent) {
  const std::string q = standin.quorls().add(account, "Lab");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  const struct {
    std::string name;
    std::optional<std::string> sent;  // none: refused
  } cases[] = {
      {"  Render farm  ", "Render farm"},
      {"\u0085Lab\u0085", "Lab"},
      {"\u3000\u2028Lab\u205f\u00a0", "Lab"},
      {"a b", "a b"},
      {eighty, eighty},
      {std::string(80, 'a'), std::string(80, 'a')},
      {"", std::nullopt},
      {" \t\n\u00a0\u3000", std::nullopt},
      {std::string(81, 'a'), std::nullopt},
      {eighty + "e", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"caf\xC3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = label_check(c.name);
    EXPECT_EQ(checked ? std::optional<std::string>(*checked) : std::nullopt, c.sent);
    if (c.sent) continue;
    EXPECT_EQ(checked.error(), api::Failure::of("bad_label"));
    standin.clear_requests();
    EXPECT_EQ(outcome(quorl_create(ctx, *session, home.agent, c.name)), "bad_label/0");
    EXPECT_EQ(outcome(quorl_rename(ctx, *session, home.agent, settings, q, c.name)), "bad_label/0");
    EXPECT_EQ(outcome(device_rename(ctx, *session, home.agent, this_computer, c.name)),
              "bad_label/0");
    EXPECT_TRUE(standin.requests().empty());
  }

  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("q/1"),
                                std::string("q 1"), std::string("q_1")}) {
    SCOPED_TRACE(id);
    standin.clear_requests();
    EXPECT_EQ(outcome(quorl_rename(ctx, *session, home.agent, settings, id, "Lab")),
              "bad_answer/0");
    EXPECT_EQ(outcome(quorl_delete(ctx, *session, home.agent, settings, id)), "bad_answer/0");
    EXPECT_EQ(outcome(quorl_member(ctx, *session, home.agent, settings, id, this_computer, true)),
              "bad_answer/0");
    EXPECT_EQ(outcome(quorl_member(ctx, *session, home.agent, settings, q, id, false)),
              "bad_answer/0");
    EXPECT_TRUE(standin.requests().empty());
  }

  // Signed out, the guard answers first, whatever the arguments.
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(quorls_view(ctx, *session, home.agent)), "unauthenticated/401");
  EXPECT_EQ(outcome(quorl_create(ctx, *session, home.agent, "")), "unauthenticated/401");
  EXPECT_EQ(outcome(quorl_rename(ctx, *session, home.agent, settings, "q/1", "")),
            "unauthenticated/401");
  EXPECT_EQ(outcome(quorl_delete(ctx, *session, home.agent, settings, "")), "unauthenticated/401");
  EXPECT_EQ(outcome(quorl_member(ctx, *session, home.agent, settings, "", "", false)),
            "unauthenticated/401");
  store->change([](FakeTokenStore::State& s) { s.fail_read = true; });
  EXPECT_EQ(outcome(quorls_view(ctx, *session, home.agent)), "credential_store/0");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(FleetTest, EveryServiceFailureOfEveryRequestIsTheCommandsAndTouchesNoFile) {
  const std::string q = standin.quorls().add(account, "Lab");
  join(q, "Lab");
  const std::string joined = settings_text();
  const std::string detail = "/api/v1/quorls/" + q;
  const struct {
    const char* method;
    std::string path;
  } requests[] = {{"GET", "/api/v1/quorls"},  {"GET", detail},
                  {"POST", "/api/v1/quorls"}, {"PATCH", detail},
                  {"DELETE", detail},         {"PUT", detail + "/devices/" + this_computer}};
  for (const auto& r : requests) {
    for (const auto& kind : session::failure_kinds(R"({"quorl":{"id":"q1","name":"x"}})")) {
      const std::string name = std::string(r.method) + " " + r.path + ": " + kind.name;
      SCOPED_TRACE(name);
      // A 404 from a detail leaves the quorl out instead of failing.
      const bool skipped =
          r.path == detail && std::string_view(r.method) == "GET" && kind.reply.status == 404;
      standin.clear_scripts();
      standin.script(r.method, r.path, kind.reply);
      api::CommandResult got;
      if (std::string_view(r.method) == "GET") got = quorls_view(ctx, *session, home.agent);
      if (std::string_view(r.method) == "POST") got = quorl_create(ctx, *session, home.agent, "x");
      if (std::string_view(r.method) == "PATCH")
        got = quorl_rename(ctx, *session, home.agent, settings, q, "Lab2");
      if (std::string_view(r.method) == "DELETE")
        got = quorl_delete(ctx, *session, home.agent, settings, q);
      if (std::string_view(r.method) == "PUT")
        got = quorl_member(ctx, *session, home.agent, settings, q, this_computer, true);
      if (skipped) {
        ASSERT_TRUE(got) << outcome(got);
        EXPECT_EQ((*got)["quorls"].size(), 0u);
      } else {
        EXPECT_EQ(outcome(got), kind.want);
        if (!got) {
          EXPECT_EQ(got.error().retry_ms, kind.retry_ms);
        }
      }
      EXPECT_EQ(settings_text(), joined);
      EXPECT_EQ(store->state().token, token) << "a 401 from these commands keeps the token";
    }
  }
}

TEST_F(FleetTest, TheLoadSkipsVanishedQuorlsAndReadsDetailsStrictly) {
  const std::string a = standin.quorls().add(account, "A");
  const std::string b = standin.quorls().add(account, "B");
  const std::string c = standin.quorls().add(account, "C");
  standin.script("GET", "/api/v1/quorls/" + b, Scripted{.status = 404, .body = R"({"error":"x"})"});
  const auto view = quorls_view(ctx, *session, home.agent);
  ASSERT_TRUE(view) << outcome(view);
  EXPECT_EQ((*view)["quorls"][0]["id"], a);
  EXPECT_EQ((*view)["quorls"][1]["id"], c);
  EXPECT_EQ((*view)["quorls"].size(), 2u);
  EXPECT_EQ((*view)["this_device"], nullptr);

  const std::string d = "/api/v1/quorls/" + a;
  const std::string lab = R"({"id":"q1","name":"Lab","public":null,"machines":[]})";
  const std::string empty_machine = R"({"kind":null,"name":null,"ready":null,"not_ready":null,)"
                                    R"("device_id":"d-1","lease_id":null})";
  const struct {
    const char* name;
    std::string list;
    std::string detail;
    std::string want;  // the first quorl as written, or code/status
  } cases[] = {
      {"only id and name", "", R"({"quorl":{"id":"q1","name":"Lab"}})", lab},
      {"the array form", "", R"({"quorl":["q1","Lab"]})", lab},
      {"public null, extra keys", "",
       R"({"quorl":{"id":"q1","name":"Lab","public":null,"x":[1]},"y":2})", lab},
      {"a machine with only its device", "",
       R"({"quorl":{"id":"q1","name":"Lab","public":true,"machines":[{"device_id":"d-1"}]}})",
       R"({"id":"q1","name":"Lab","public":true,"machines":[)" + empty_machine + "]}"},
      {"an empty machine", "", R"({"quorl":{"id":"q1","name":"Lab","machines":[{}]}})",
       R"({"id":"q1","name":"Lab","public":null,"machines":[{"kind":null,"name":null,"ready":null,)"
       R"("not_ready":null,"device_id":null,"lease_id":null}]})"},
      {"machines null", "", R"({"quorl":{"id":"q1","name":"Lab","machines":null}})",
       "bad_answer/0"},
      {"no name", "", R"({"quorl":{"id":"q1"}})", "bad_answer/0"},
      {"ready a text", "", R"({"quorl":{"id":"q1","name":"Lab","machines":[{"ready":"yes"}]}})",
       "bad_answer/0"},
      {"a name twice", "", R"({"quorl":{"id":"q1","name":"Lab","name":"Lab"}})", "bad_answer/0"},
      {"a short array", "", R"({"quorl":["q1"]})", "bad_answer/0"},
      {"a long array", "", R"({"quorl":["q1","Lab",true,[],1]})", "bad_answer/0"},
      {"a number id", "", R"({"quorl":{"id":1,"name":"Lab"}})", "bad_answer/0"},
      {"no quorl key", "", R"({"q":{"id":"q1","name":"Lab"}})", "bad_answer/0"},
      {"an empty detail", "", "", "bad_answer/0"},
      {"an id with a slash", R"({"quorls":[{"id":"q/1","name":"x"}]})", "", "bad_answer/0"},
      {"a 65-byte id", R"({"quorls":[{"id":")" + std::string(65, 'a') + R"(","name":"x"}]})", "",
       "bad_answer/0"},
      {"a list entry without name", R"({"quorls":[{"id":"q1"}]})", "", "bad_answer/0"},
      {"no list", "", "", "bad_answer/0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    standin.clear_scripts();
    const std::string list = std::string_view(k.name) == "no list" ? "null" : k.list;
    if (!list.empty())
      standin.script("GET", "/api/v1/quorls", Scripted{.status = 200, .body = list});
    standin.script("GET", d, Scripted{.status = 200, .body = k.detail});
    const auto got = quorls_view(ctx, *session, home.agent);
    EXPECT_EQ(got ? (*got)["quorls"][0].dump() : outcome(got), k.want);
  }

  // 10 MiB that never ends.
  standin.clear_scripts();
  standin.script(
      "GET", d,
      Scripted{.status = 200, .body = R"({"quorl":{"id":")" + std::string(10u << 20, 'a')});
  EXPECT_EQ(outcome(quorls_view(ctx, *session, home.agent)), "bad_answer/0");

  // A detail answering 500 fails the whole view.
  standin.clear_scripts();
  standin.script("GET", "/api/v1/quorls/" + b,
                 Scripted{.status = 500, .body = R"({"error":"boom"})"});
  EXPECT_EQ(outcome(quorls_view(ctx, *session, home.agent)), "boom/500");
}

}  // namespace
}  // namespace tarnwick::desktop::fleet
