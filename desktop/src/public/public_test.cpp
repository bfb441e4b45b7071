#include "desktop/src/public/public.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "desktop/src/fleet/test/fixture.hpp"
#include "testing/standin/public.hpp"

namespace tarnwick::desktop::public_ {
namespace {

using session::FakeTokenStore;
using session::outcome;
using testing::standin::PublicQuorlInfo;
using testing::standin::Scripted;

TEST(FormEncodeTest, EncodesAsAFormDoes) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"&=+", "%26%3D%2B"},
      {"~!'()", "%7E%21%27%28%29"},  // curl and RFC 3986 keep "~"; a form does not
      {"/?#%", "%2F%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xE3\x80\x80", "%E3%80%80"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"\t\r\n", "%09%0D%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.text), c.want) << c.text;
}

TEST(FormEncodeTest, SearchTextIsTrimmedAndCutByCharacters) {
  const std::string e = "\xC3\xA9";  // two bytes
  std::string e81;
  for (int i = 0; i < 81; ++i) e81 += e;
  const struct {
    std::string q;
    std::string want;
  } cases[] = {
      {"  lab  ", "lab"},
      {"", ""},
      {" \t\n\xC2\xA0\xE3\x80\x80", ""},
      {"\xE3\x80\x80open lab\xC2\xA0", "open lab"},
      {e81, e81.substr(0, 160)},
      {std::string(200, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " b", std::string(79, 'a') + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(search_text(c.q), c.want) << c.q;
}

class PublicTest : public fleet::FleetTest {};

TEST_F(PublicTest, SearchesAndReadsChatOffers) {
  EXPECT_EQ(
      outcome(public_quorls(ctx, *session, "  open  ")),
      R"([{"id":"open-lab","name":"Open Lab","description":"Free chat on the lab's computers",)"
      R"("paid":false,"computers":3,"phones":0,"open_chat":true,"chat_price":0}])");
  ASSERT_EQ(sent(), std::vector<std::string>{"GET /api/v1/public_quorls"});
  EXPECT_EQ(standin.requests()[0].query, "q=open");
  EXPECT_EQ(standin.requests()[0].header("Authorization"), "Bearer " + token);

  const struct {
    std::string q;
    std::string query;
  } queries[] = {{"", "q="},
                 {"   ", "q="},
                 {"a&b=c d", "q=a%26b%3Dc+d"},
                 {std::string(79, 'x') + " y", "q=" + std::string(79, 'x') + "+"}};
  for (const auto& c : queries) {
    standin.clear_requests();
    EXPECT_TRUE(public_quorls(ctx, *session, c.q));
    EXPECT_EQ(standin.requests()[0].query, c.query);
  }

  EXPECT_EQ(outcome(public_chat(ctx, *session, "open-lab")),
            R"({"models":[{"name":"standin-echo"},{"name":"standin-slow"}],)"
            R"("allowance":{"daily_limit":50,"used_today":0,"price":0}})");
  EXPECT_EQ(outcome(public_chat(ctx, *session, "nowhere")), "not_found/404");
  standin.clear_requests();
  for (const std::string& bad :
       {std::string("has_underscore"), std::string(65, 'q'), std::string()}) {
    EXPECT_EQ(outcome(public_chat(ctx, *session, bad)), "bad_answer/0");
  }
  EXPECT_TRUE(standin.requests().empty());

  // The records as read and written back.
  const struct {
    const char* name;
    std::string search;  // the reply of the search
    std::string want;
  } replies[] = {
      {"empty", R"({"quorls":[],"more":1})", "[]"},
      {"only id and name", R"({"quorls":[{"id":"p","name":"P","x":[1]}]})",
       R"([{"id":"p","name":"P","description":null,"paid":false,"computers":null,"phones":null,)"
       R"("open_chat":null,"chat_price":null}])"},
      {"the array form", R"({"quorls":[["p","P",null,true,4294967295]]})",
       R"([{"id":"p","name":"P","description":null,"paid":true,"computers":4294967295,)"
       R"("phones":null,"open_chat":null,"chat_price":null}])"},
      {"price 0 stays 0", R"({"quorls":[{"id":"p","name":"P","chat_price":0}]})",
       R"([{"id":"p","name":"P","description":null,"paid":false,"computers":null,"phones":null,)"
       R"("open_chat":null,"chat_price":0}])"},
      {"paid null", R"({"quorls":[{"id":"p","name":"P","paid":null}]})", "bad_answer/0"},
      {"no name", R"({"quorls":[{"id":"p"}]})", "bad_answer/0"},
      {"beyond 32 bits", R"({"quorls":[{"id":"p","name":"P","computers":4294967296}]})",
       "bad_answer/0"},
      {"no quorls", "{}", "bad_answer/0"},
      {"null", "null", "bad_answer/0"},
      {"empty body", "", "bad_answer/0"},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/public_quorls", Scripted{.status = 200, .body = c.search});
    EXPECT_EQ(outcome(public_quorls(ctx, *session, "x")), c.want);
  }
  const struct {
    const char* name;
    std::string offer;
    std::string want;
  } offers[] = {
      {"only models", R"({"models":[{"name":"m1","size":3}]})",
       R"({"models":[{"name":"m1"}],"allowance":{"daily_limit":null,"used_today":0,"price":0}})"},
      {"no models", R"({"allowance":{}})", "bad_answer/0"},
      {"a model without a name", R"({"models":[{}]})", "bad_answer/0"},
  };
  for (const auto& c : offers) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/public_quorls/p/models",
                   Scripted{.status = 200, .body = c.offer});
    EXPECT_EQ(outcome(public_chat(ctx, *session, "p")), c.want);
  }
  standin.clear_scripts();
  for (const auto& k : session::failure_kinds(R"({"quorls":[]})")) {
    SCOPED_TRACE(k.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/public_quorls", k.reply);
    standin.script("GET", "/api/v1/public_quorls/p/models", k.reply);
    EXPECT_EQ(outcome(public_quorls(ctx, *session, "x")), k.want);
    EXPECT_EQ(outcome(public_chat(ctx, *session, "p")), k.want);
  }

  // Signed out, before the text or the id is looked at.
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(public_quorls(ctx, *session, "x")), "unauthenticated/401");
  EXPECT_EQ(outcome(public_chat(ctx, *session, "bad_id")), "unauthenticated/401");
}

TEST_F(PublicTest, LendsThisComputerAndShowsWhatItRuns) {
  // Signed in, agent stopped: nothing reaches the service.
  EXPECT_EQ(outcome(public_view(ctx, *session, home.agent)), "agent_silent/0");
  EXPECT_EQ(outcome(public_member(ctx, *session, home.agent, "open-lab", true)), "agent_silent/0");
  EXPECT_TRUE(standin.requests().empty());

  agent_answers();
  const std::string empty_activity = R"({"use":null,"jobs":[],"sessions":0,"task":null})";
  EXPECT_EQ(outcome(public_view(ctx, *session, home.agent)),
            R"({"member_of":null,"activity":)" + empty_activity + "}");
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET /api/v1/quorl_memberships", "GET /api/v1/devices"}));

  standin.clear_requests();
  const auto attached = public_member(ctx, *session, home.agent, "open-lab", true);
  ASSERT_TRUE(attached) << outcome(attached);
  EXPECT_EQ((*attached)["device_id"], this_computer);
  EXPECT_EQ((*attached)["state"], "pending");
  EXPECT_EQ((*attached)["quorl"]["id"], "open-lab");
  EXPECT_EQ(sent(), std::vector<std::string>{"PUT /api/v1/public_quorls/open-lab/members/" +
                                             this_computer});
  EXPECT_EQ(nlohmann::json::parse(standin.requests()[0].body), nlohmann::json({{"terms", "free"}}));
  const auto viewed = public_view(ctx, *session, home.agent);
  ASSERT_TRUE(viewed);
  EXPECT_EQ((*viewed)["member_of"], *attached);
  EXPECT_EQ(outcome(public_member(ctx, *session, home.agent, "open-lab", false)), "null");
  EXPECT_EQ(outcome(public_member(ctx, *session, home.agent, "gone-quorl", true)), "not_found/404");

  standin.clear_requests();
  for (const std::string& bad : {std::string(65, 'q'), std::string("a/b"), std::string()}) {
    EXPECT_EQ(outcome(public_member(ctx, *session, home.agent, bad, true)), "bad_answer/0");
  }
  EXPECT_TRUE(standin.requests().empty());

  // The records as read, with the first entry of this computer taken.
  const std::string quorl = R"({"id":"p","name":"P"})";
  const std::string quorl_out =
      R"({"id":"p","name":"P","description":null,"paid":false,"computers":null,"phones":null,)"
      R"("open_chat":null,"chat_price":null})";
  const std::string me = this_computer;
  const struct {
    const char* name;
    std::string memberships;
    std::string devices;
    std::string want;
  } cases[] = {
      {"the first of two",
       R"({"memberships":[{"device_id":"other","quorl":)" + quorl + R"(},{"device_id":")" + me +
           R"(","quorl":)" + quorl + R"(,"state":"ok"},{"device_id":")" + me + R"(","quorl":)" +
           quorl + R"(,"state":"second"}]})",
       R"({"devices":[]})",
       R"({"member_of":{"device_id":")" + me + R"(","quorl":)" + quorl_out +
           R"(,"joined_at":null,"state":"ok"},"activity":null})"},
      {"another case is another computer",
       R"({"memberships":[{"device_id":")" + base::ascii_lower(me) + "X" + R"(","quorl":)" + quorl +
           "}]}",
       R"({"devices":[{"id":")" + me + R"(","activity":null}]})",
       R"({"member_of":null,"activity":)" + empty_activity + "}"},
      {"an activity", R"({"memberships":[]})",
       R"({"devices":[{"id":"x"},{"id":")" + me +
           R"(","name":"n","activity":{"use":{"for":"quorl","quorl":"Lab"},"jobs":[{},)"
           R"({"purpose":"run","state":"s","started_at":"t","entry":"e"}],"sessions":4294967295,)"
           R"("task":{}}}]})",
       R"({"member_of":null,"activity":{"use":{"for":"quorl","quorl":"Lab","since":null,"until":null},)"
       R"("jobs":[{"purpose":null,"state":null,"started_at":null,"entry":null},{"purpose":"run",)"
       R"("state":"s","started_at":"t","entry":"e"}],"sessions":4294967295,)"
       R"("task":{"workload":null,"since":null}}})"},
      {"no memberships key", "{}", R"({"devices":[]})", "bad_answer/0"},
      {"a membership without its quorl", R"({"memberships":[{"device_id":"x"}]})",
       R"({"devices":[]})", "bad_answer/0"},
      {"quorl null", R"({"memberships":[{"device_id":"x","quorl":null}]})", R"({"devices":[]})",
       "bad_answer/0"},
      {"sessions a fraction", R"({"memberships":[]})",
       R"({"devices":[{"id":"x","activity":{"sessions":2.5}}]})", "bad_answer/0"},
      {"sessions beyond 32 bits", R"({"memberships":[]})",
       R"({"devices":[{"id":"x","activity":{"sessions":4294967296}}]})", "bad_answer/0"},
      {"jobs null", R"({"memberships":[]})", R"({"devices":[{"id":"x","activity":{"jobs":null}}]})",
       "bad_answer/0"},
      {"use without for", R"({"memberships":[]})",
       R"({"devices":[{"id":"x","activity":{"use":{"quorl":"Lab"}}}]})", "bad_answer/0"},
      {"devices null", R"({"memberships":[]})", R"({"devices":null})", "bad_answer/0"},
      {"trailing text", R"({"memberships":[]})", R"({"devices":[]} x)", "bad_answer/0"},
      {"a 500 for the devices", R"({"memberships":[]})", "", "boom/500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/quorl_memberships",
                   Scripted{.status = 200, .body = c.memberships});
    standin.script("GET", "/api/v1/devices",
                   c.want == "boom/500" ? Scripted{.status = 500, .body = R"({"error":"boom"})"}
                                        : Scripted{.status = 200, .body = c.devices});
    EXPECT_EQ(outcome(public_view(ctx, *session, home.agent)), c.want);
  }
  standin.clear_scripts();
  const std::string member_path = "/api/v1/public_quorls/p/members/" + me;
  standin.script("DELETE", member_path, Scripted{.status = 204});
  EXPECT_EQ(outcome(public_member(ctx, *session, home.agent, "p", false)), "bad_answer/0");
  standin.script("PUT", member_path,
                 Scripted{.status = 403, .body = R"({"error":"not_approved"})"});
  EXPECT_EQ(outcome(public_member(ctx, *session, home.agent, "p", true)), "not_approved/403");

  // Signed out: the guard answers, the agent is not asked.
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(public_view(ctx, *session, home.agent)), "unauthenticated/401");
  EXPECT_EQ(outcome(public_member(ctx, *session, home.agent, "p", true)), "unauthenticated/401");
}

TEST_F(PublicTest, TheFreeChat) {
  EXPECT_EQ(outcome(chat_status(ctx, *session)),
            R"({"enabled":true,"model":"standin-free","daily_limit":20,"used_today":0})");
  const auto answered = chat_ask(ctx, *session, {{"user", "hello there"}});
  EXPECT_EQ(outcome(answered),
            R"({"message":{"role":"assistant","content":"You said: hello there"},)"
            R"("used_today":1,"daily_limit":20})");
  EXPECT_EQ(standin.requests().back().body,
            R"({"messages":[{"content":"hello there","role":"user"}]})");
  standin.publics().set_free_chat(true, 1);
  EXPECT_EQ(outcome(chat_ask(ctx, *session, {{"user", "again"}})), "daily_limit/429");
  standin.publics().set_free_chat(false);
  EXPECT_EQ(outcome(chat_ask(ctx, *session, {{"user", "again"}})), "chat_unavailable/503");
  EXPECT_EQ(outcome(chat_status(ctx, *session)),
            R"({"enabled":false,"model":null,"daily_limit":20,"used_today":1})");

  // The conversation's checks, before the guard (so also signed out).
  std::vector<api::Message> sixty;
  for (int i = 0; i < 59; ++i) sixty.push_back({i % 2 ? "assistant" : "user", ""});
  sixty.push_back({"user", "q"});
  auto sixty_one = sixty;
  sixty_one.insert(sixty_one.begin(), {"user", "x"});
  std::string astral;
  for (int i = 0; i < 10000; ++i) astral += "\xF0\x9F\x98\x80";
  const struct {
    const char* name;
    std::vector<api::Message> messages;
    std::string want;  // after the checks: "ok" when they pass
  } cases[] = {
      {"empty", {}, "invalid"},
      {"last from the assistant", {{"user", "a"}, {"assistant", "b"}}, "invalid"},
      {"last only white space", {{"user", " \t\r\n\xE3\x80\x80"}}, "invalid"},
      {"a role in capitals", {{"User", "a"}}, "invalid"},
      {"a padded role", {{" user", "a"}, {"user", "b"}}, "invalid"},
      {"a system role", {{"system", "a"}, {"user", "b"}}, "invalid"},
      {"sixty", sixty, "ok"},
      {"sixty-one", sixty_one, "chat_too_long"},
      {"61 ending with the assistant",
       [&] {
         auto v = sixty_one;
         v.back().role = "assistant";
         return v;
       }(),
       "invalid"},
      {"32000 code points", {{"user", std::string(32000, 'a')}}, "ok"},
      {"32001 code points",
       {{"user", std::string(16000, 'a')}, {"user", std::string(16001, 'b')}},
       "chat_too_long"},
      {"10000 outside the BMP", {{"user", astral}}, "ok"},
      {"untrimmed contents count", {{"user", std::string(31999, ' ') + "ab"}}, "chat_too_long"},
  };
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  standin.clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = chat_ask(ctx, *session, c.messages);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.want == "ok" ? "unauthenticated" : c.want);
    EXPECT_EQ(got.error().kind.has_value(), c.want == "invalid");
  }
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_EQ(outcome(chat_status(ctx, *session)), "unauthenticated/401");
}

TEST_F(PublicTest, TheFreeChatsRecords) {
  const struct {
    const char* name;
    std::string status;  // GET /chat
    std::string answer;  // POST /chat/messages
    std::string want_status;
    std::string want_answer;
  } cases[] = {
      {"empty objects", "{}", R"({"message":{"role":"assistant","content":"a"}})",
       R"({"enabled":false,"model":null,"daily_limit":0,"used_today":0})",
       R"({"message":{"role":"assistant","content":"a"},"used_today":0,"daily_limit":0})"},
      {"arrays and extra keys", R"([true,"m",-1,5])", R"({"message":["tool","b"],"x":1})",
       R"({"enabled":true,"model":"m","daily_limit":-1,"used_today":5})",
       R"({"message":{"role":"tool","content":"b"},"used_today":0,"daily_limit":0})"},
      {"wrong types", R"({"enabled":"yes"})", R"({"message":{"role":"assistant"}})", "bad_answer/0",
       "bad_answer/0"},
      {"twice", R"({"model":"a","model":"b"})", R"({"used_today":1})", "bad_answer/0",
       "bad_answer/0"},
      {"empty bodies", " ", "", "bad_answer/0", "bad_answer/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/chat", Scripted{.status = 200, .body = c.status});
    standin.script("POST", "/api/v1/chat/messages", Scripted{.status = 200, .body = c.answer});
    EXPECT_EQ(outcome(chat_status(ctx, *session)), c.want_status);
    EXPECT_EQ(outcome(chat_ask(ctx, *session, {{"user", "x"}})), c.want_answer);
  }
  for (const auto& k : session::failure_kinds("{}")) {
    SCOPED_TRACE(k.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/chat", k.reply);
    standin.script("POST", "/api/v1/chat/messages", k.reply);
    EXPECT_EQ(outcome(chat_status(ctx, *session)), k.want);
    EXPECT_EQ(outcome(chat_ask(ctx, *session, {{"user", "x"}})), k.want);
  }
}

}  // namespace
}  // namespace tarnwick::desktop::public_
