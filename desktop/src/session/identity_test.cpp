#include "desktop/src/session/identity.hpp"

#include "desktop/src/session/test/signed_in.hpp"
#include "testing/standin/identity.hpp"

namespace tarnwick::desktop::session {
namespace {

using testing::standin::Identities;
using testing::standin::Scripted;

constexpr const char* kIdentity = "/api/v1/me/identity";

using IdentityTest = SignedIn;

TEST_F(IdentityTest, ViewsAndWithdrawsAgainstTheStandIn) {
  EXPECT_EQ(outcome(identity_view(ctx, *session)),
            R"({"required":false,"method":"document","verified":false,"check":null})");
  standin.identities().set(account,
                           Identities::Record{true, "video call", false,
                                              Identities::Check{"chk-7", "pending", "selfie", "",
                                                                "2026-12-15T09:30:00.5+01:00"}});
  const std::string pending =
      R"({"required":true,"method":"video call","verified":false,"check":{"id":"chk-7",)"
      R"("status":"pending","method":"selfie","reason":null,"submitted_at":"2026-12-15T09:30:00.5+01:00"}})";
  EXPECT_EQ(outcome(identity_view(ctx, *session)), pending);

  standin.clear_requests();
  const int reads = store->state().reads;
  const std::string withdrawn =
      R"({"required":true,"method":"video call","verified":false,"check":{"id":"chk-7",)"
      R"("status":"withdrawn","method":"selfie","reason":null,"submitted_at":"2026-12-15T09:30:00.5+01:00"}})";
  EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-7")), withdrawn);
  EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE /api/v1/me/identity/chk-7",
                                              "GET /api/v1/me/identity"}));
  EXPECT_EQ(store->state().reads, reads + 1) << "one guard read for both requests";
  EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-7")), "not_pending/409");
  EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-8")), "not_found/404");
  // No length limit of its own: 200 characters are sent.
  standin.clear_requests();
  const std::string long_id(200, 'a');
  EXPECT_EQ(outcome(identity_cancel(ctx, *session, long_id)), "not_found/404");
  EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /api/v1/me/identity/" + long_id});
}

TEST_F(IdentityTest, TheCheckIdIsRefusedBeforeTheGuard) {
  for (const std::string id :
       {"", "a_b", "a b", "caf\xC3\xA9", "a/b", "a%2Fb", "a?b", "\xEF\xBC\xA1"}) {
    SCOPED_TRACE(id);
    const int reads = store->state().reads;
    EXPECT_EQ(outcome(identity_cancel(ctx, *session, id)), "invalid/0");
    EXPECT_EQ(store->state().reads, reads) << "the credential store is not read";
  }
  EXPECT_TRUE(standin.requests().empty());

  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(identity_cancel(ctx, *session, "a_b")), "invalid/0");
  EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-7")), "unauthenticated/401");
  EXPECT_EQ(outcome(identity_view(ctx, *session)), "unauthenticated/401");
  store->change([](FakeTokenStore::State& s) { s.fail_read = true; });
  EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-7")), "credential_store/0");
  EXPECT_EQ(outcome(identity_view(ctx, *session)), "credential_store/0");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(IdentityTest, RecordsAreReadStrictlyAndWrittenWhole) {
  const std::string empty = R"({"required":false,"method":null,"verified":false,"check":null})";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"identity":{}})", empty},
      {R"({"identity":{"verified":true,"check":null}})",
       R"({"required":false,"method":null,"verified":true,"check":null})"},
      {R"({"identity":{"verified":true}})",
       R"({"required":false,"method":null,"verified":true,"check":null})"},
      {R"({"identity":{"check":{"id":"c1"}}})",
       R"({"required":false,"method":null,"verified":false,"check":{"id":"c1","status":null,"method":null,"reason":null,"submitted_at":null}})"},
      // Unnamed keys at every level are dropped; texts come back as sent.
      {R"({"x":1,"identity":{"y":[2],"check":{"id":"c1","z":{},"submitted_at":"yesterday-ish"}}})",
       R"({"required":false,"method":null,"verified":false,"check":{"id":"c1","status":null,"method":null,"reason":null,"submitted_at":"yesterday-ish"}})"},
      // The array forms, short ones filled with defaults.
      {R"([[true,"m",false,["c1","rejected"]]])",
       R"({"required":true,"method":"m","verified":false,"check":{"id":"c1","status":"rejected","method":null,"reason":null,"submitted_at":null}})"},
      {R"({"identity":[]})", empty},
      {R"({"identity":{"check":[]}})", "bad_answer/0"},
      {R"({"identity":[true,null,false,null,1]})", "bad_answer/0"},
      {R"({"identity":{"check":{}}})", "bad_answer/0"},
      {R"({"identity":{"check":{"id":null}}})", "bad_answer/0"},
      {R"({"identity":{"check":{"id":5}}})", "bad_answer/0"},
      {R"({})", "bad_answer/0"},
      {R"({"identity":null})", "bad_answer/0"},
      {R"({"identity":"yes"})", "bad_answer/0"},
      {"", "bad_answer/0"},
      {R"({"identity":{"verified":null}})", "bad_answer/0"},
      {R"({"identity":{"required":"yes"}})", "bad_answer/0"},
      {R"({"identity":{"required":1}})", "bad_answer/0"},
      {R"({"identity":{"method":"a","method":"b"}})", "bad_answer/0"},
      {R"({"identity":{},"identity":{}})", "bad_answer/0"},
      {R"([{}, 1])", "bad_answer/0"},
      {"[" + std::string(10u << 20, ' ') + "{}", "bad_answer/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    standin.clear_scripts();
    standin.script("GET", kIdentity, Scripted{.status = 200, .body = c.body});
    EXPECT_EQ(outcome(identity_view(ctx, *session)), c.want);
  }
}

TEST_F(IdentityTest, FailuresOfEachRequest) {
  for (const auto& k : failure_kinds(R"({"identity":{}})")) {
    SCOPED_TRACE(k.name);
    // The withdrawal failing: the record is not read.
    standin.clear_scripts();
    standin.clear_requests();
    standin.script("DELETE", "/api/v1/me/identity/chk-1", k.reply);
    EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-1")), k.want);
    EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /api/v1/me/identity/chk-1"});
    // The read failing, alone and after a withdrawal that went through.
    standin.clear_scripts();
    standin.script("DELETE", "/api/v1/me/identity/chk-1", Scripted{.status = 204});
    standin.script("GET", kIdentity, k.reply);
    EXPECT_EQ(outcome(identity_view(ctx, *session)), k.want);
    EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-1")), k.want);
    if (!k.want.ends_with("/0")) {
      EXPECT_EQ(identity_view(ctx, *session).error().retry_ms, k.retry_ms);
    }
    EXPECT_EQ(store->state().token, token) << "nothing on this computer changes";
  }
  // A withdrawal answered with any JSON, or nothing, goes on to the read.
  for (const char* body : {"", "null", "[1,2]", R"({"ok":true})"}) {
    standin.clear_scripts();
    standin.script("DELETE", "/api/v1/me/identity/chk-1", Scripted{.status = 200, .body = body});
    EXPECT_EQ(outcome(identity_cancel(ctx, *session, "chk-1")),
              R"({"required":false,"method":"document","verified":false,"check":null})")
        << body;
  }
}

}  // namespace
}  // namespace tarnwick::desktop::session
