// The quorl and device endpoints against the stand-in service: its real
// routes for the happy paths, scripted replies for every bad one.
#include "desktop/src/api/quorls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/api/account.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::desktop::api {
namespace {

using testing::standin::Scripted;
using testing::standin::Standin;

std::string describe(const Failure& f) {
  return f.code + "/" + std::to_string(f.status) + "/" +
         (f.retry_ms ? std::to_string(*f.retry_ms) : "none");
}

std::string text_of(const std::vector<Quorl>& list) {
  std::string out;
  for (const auto& q : list) out += q.id + ":" + q.name + ";";
  return out;
}

class Quorls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.start());
    service = make_service(standin.base_url() + "/api/v1");
    standin.accounts().add("ada@example.com", "correct horse battery");
    auto opened = session_create(ctx, service, "ada@example.com", "correct horse battery", "lab");
    ASSERT_TRUE(opened);
    token = opened->session_token;
    account = opened->account.id;
  }
  std::size_t sent() const { return standin.requests().size(); }

  Standin standin;
  Service service;
  std::string token, account;
  base::Context ctx = base::Context::background();
};

TEST_F(Quorls, TheListReadsStrictlyOrNotAtAll) {
  const struct {
    std::string body;
    const char* want;  // the list, or the failure
  } cases[] = {
      {R"({"quorls": []})", ""},
      {R"({"quorls": [{"id": "a", "name": "b", "extra": 1}], "more": true})", "a:b;"},
      {R"({"quorls": [["a", "b"], {"name": "", "id": ""}]})", "a:b;:;"},
      {R"([[["a", "b"]]])", "a:b;"},
      {R"({"quorls": null})", "bad_answer/0/none"},
      {R"({})", "bad_answer/0/none"},
      {"", "bad_answer/0/none"},
      {"  \n", "bad_answer/0/none"},
      {R"({"quorls": [{"id": "a"}]})", "bad_answer/0/none"},
      {R"({"quorls": [{"id": "a", "id": "b", "name": "c"}]})", "bad_answer/0/none"},
      {R"({"quorls": [["a"]]})", "bad_answer/0/none"},
      {R"({"quorls": [["a", "b", "c"]]})", "bad_answer/0/none"},
      {R"({"quorls": [{"id": 5, "name": "b"}]})", "bad_answer/0/none"},
      {R"({"quorls": [{"id": null, "name": "b"}]})", "bad_answer/0/none"},
      {R"({"quorls": []} {})", "bad_answer/0/none"},
      {R"({"quorls": "a"})", "bad_answer/0/none"},
  };
  for (const auto& c : cases) {
    standin.script("GET", "/api/v1/quorls", Scripted{.status = 200, .body = c.body, .times = 1});
    auto got = list_quorls(ctx, service, token);
    EXPECT_EQ(got ? text_of(*got) : describe(got.error()), c.want) << c.body;
  }
  standin.script(
      "GET", "/api/v1/quorls",
      Scripted{.status = 429, .body = R"({"error":"rate_limited","retry_ms":70})", .times = 1});
  EXPECT_EQ(describe(list_quorls(ctx, service, token).error()), "rate_limited/429/70");
  standin.script("GET", "/api/v1/quorls", Scripted{.status = 502, .body = "<html>", .times = 1});
  EXPECT_EQ(describe(list_quorls(ctx, service, token).error()), "bad_answer/502/none");
  standin.script("GET", "/api/v1/quorls", Scripted{.drop = true, .times = 1});
  EXPECT_EQ(describe(list_quorls(ctx, service, token).error()), "network/0/none");
  EXPECT_EQ(describe(list_quorls(ctx, service, "tws_nobody").error()), "unauthenticated/401/none");
}

TEST_F(Quorls, CreatePutAndDeleteAgainstTheService) {
  EXPECT_EQ(text_of(*list_quorls(ctx, service, token)), "");
  auto made = create_quorl(ctx, service, token, "  Lab ");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "  Lab ") << "the name is sent as given";
  EXPECT_EQ(nlohmann::json::parse(standin.requests().back().body),
            nlohmann::json({{"name", "  Lab "}}));
  EXPECT_EQ(text_of(*list_quorls(ctx, service, token)), made->id + ":  Lab ;");

  for (const char* body : {R"({"quorl": null})", R"({"quorl": ["a"]})", R"({})", "x"}) {
    standin.script("POST", "/api/v1/quorls", Scripted{.status = 201, .body = body, .times = 1});
    EXPECT_EQ(describe(create_quorl(ctx, service, token, "n").error()), "bad_answer/0/none")
        << body;
  }
  standin.script("POST", "/api/v1/quorls",
                 Scripted{.status = 201, .body = R"([["q", "n"]])", .times = 1});
  EXPECT_EQ(*create_quorl(ctx, service, token, "n"), (Quorl{"q", "n"}));
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(create_quorl(ctx, service, token, "q"));
  EXPECT_EQ(describe(create_quorl(ctx, service, token, "one too many").error()),
            "quorl_limit/409/none");

  // Bad ids are never sent.
  const std::size_t before = sent();
  for (const auto& [q, d] : std::vector<std::pair<std::string, std::string>>{
           {std::string(65, 'a'), "d"}, {"q", ""}, {"q_1", "d"}, {"q", "d/x"}, {"q", "d?x"}}) {
    EXPECT_EQ(describe(put_quorl_device(ctx, service, token, q, d).error()), "bad_answer/0/none");
    EXPECT_EQ(describe(delete_device(ctx, service, token, d.empty() ? "a_b" : d + "_").error()),
              "bad_answer/0/none");
  }
  EXPECT_EQ(sent(), before);

  const std::string put = "/api/v1/quorls/q1/devices/d1";
  const struct {
    Scripted reply;
    const char* want;
  } puts[] = {
      {{.status = 204}, "done"},
      {{.status = 200, .body = "[1, 2]"}, "done"},
      {{.status = 200, .body = "not json"}, "bad_answer/0/none"},
      {{.status = 403, .body = R"({"error":"not_a_host"})"}, "not_a_host/403/none"},
      {{.status = 404, .body = R"({"error":"not_found"})"}, "not_found/404/none"},
  };
  for (const auto& c : puts) {
    Scripted s = c.reply;
    s.times = 1;
    standin.script("PUT", put, s);
    auto got = put_quorl_device(ctx, service, token, "q1", "d1");
    EXPECT_EQ(got ? "done" : describe(got.error()), c.want) << c.reply.body;
  }
  const struct {
    Scripted reply;
    const char* want;
  } deletes[] = {
      {{.status = 204}, "done"},
      {{.status = 200, .body = "not json"}, "done"},
      {{.status = 404, .body = "gone"}, "done"},
      {{.status = 401, .body = R"({"error":"unauthenticated"})"}, "unauthenticated/401/none"},
      {{.status = 409, .body = R"({"error":"busy","retry_ms":5})"}, "busy/409/5"},
      {{.drop = true}, "network/0/none"},
  };
  for (const auto& c : deletes) {
    Scripted s = c.reply;
    s.times = 1;
    standin.script("DELETE", "/api/v1/devices/d1", s);
    auto got = delete_device(ctx, service, token, "d1");
    EXPECT_EQ(got ? "done" : describe(got.error()), c.want) << c.reply.body;
  }
}

TEST(QuorlRecord, FieldsWritersAndTheSettingsValue) {
  EXPECT_EQ(quorl_field_index("id"), 0u);
  EXPECT_EQ(quorl_field_index("name"), 1u);
  EXPECT_EQ(quorl_field_index("Name"), std::nullopt);
  EXPECT_EQ(record::dump(quorl_write({"i", "n"})), R"({"id":"i","name":"n"})");
  Json obj = Json::object();
  obj["device_id"] = "d";
  quorl_field_write(obj, std::nullopt);
  EXPECT_EQ(record::dump(obj), R"({"device_id":"d","quorl":null})");
  quorl_field_write(obj, Quorl{"i", "n"});
  EXPECT_EQ(record::dump(obj), R"({"device_id":"d","quorl":{"id":"i","name":"n"}})");

  EXPECT_EQ(*settings_quorl_decode(" null "), std::nullopt);
  EXPECT_EQ(*settings_quorl_decode(R"({"name": "n", "id": "i"})"), (Quorl{"i", "n"}));
  EXPECT_FALSE(settings_quorl_decode(R"({"id": "a"})"));
  EXPECT_FALSE(settings_quorl_decode("nul"));
  EXPECT_FALSE(settings_quorl_decode(R"({"id": "a", "id": "b", "name": "c"})"));
}

}  // namespace
}  // namespace tarnwick::desktop::api
