#include "desktop/src/session/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/src/session/test/fake_token_store.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::session {
namespace {

using nlohmann::json;
using testing::standin::Scripted;
using testing::standin::Standin;

constexpr const char* kMe = "/api/v1/me";
constexpr const char* kToken = "tws_stored-token";
constexpr const char* kPassword = "correct horse battery";

const Account kCached{"acc-cached", "old@example.com", std::nullopt, true};

std::string outcome(const api::CommandResult& r) {
  if (r) return r->dump();
  return r.error().code + "/" + std::to_string(r.error().status);
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.start());
    server = standin.base_url();
    session = std::make_unique<Session>(api::make_service(server + "/api/v1"), store);
  }
  std::string view(bool signed_in, const std::string& account, bool offline) const {
    return std::string(R"({"signed_in":)") + (signed_in ? "true" : "false") + R"(,"account":)" +
           account + R"(,"server":")" + server + R"(","offline":)" + (offline ? "true" : "false") +
           "}";
  }
  bool stored(const char* token) const {
    auto t = store->state().token;
    return token ? t && *t == token : !t;
  }

  Standin standin;
  std::string server;
  std::shared_ptr<FakeTokenStore> store = std::make_shared<FakeTokenStore>();
  std::unique_ptr<Session> session;
  base::Context ctx = base::Context::background();
};

TEST_F(CommandsTest, SessionViewTable) {
  const std::string fresh =
      R"({"id":"acc-1","email":"a@example.com","display_name":null,"confirmed":false})";
  const std::string cached =
      R"({"id":"acc-cached","email":"old@example.com","display_name":null,"confirmed":true})";
  const struct {
    const char* name;
    bool token;
    bool with_cache;
    std::optional<Scripted> me;
    bool fail_remove;
    std::string want;
    bool token_after;
    std::optional<Account> cache_after;
  } cases[] = {
      {"no token", false, true, std::nullopt, false, view(false, "null", false), false,
       std::nullopt},
      {"2xx", true, true,
       Scripted{.status = 200,
                .body = R"({"account":{"id":"acc-1","email":"a@example.com"},"x":1})"},
       false, view(true, fresh, false), true, Account{"acc-1", "a@example.com", {}, false}},
      {"401 with a code", true, true,
       Scripted{.status = 401, .body = R"({"error":"unauthenticated"})"}, false,
       view(false, "null", false), false, std::nullopt},
      {"401 unreadable", true, true, Scripted{.status = 401, .body = "<html/>"}, false,
       view(false, "null", false), false, std::nullopt},
      {"401, store refuses to delete", true, true, Scripted{.status = 401, .body = "{}"}, true,
       "credential_store/0", true, kCached},
      {"network, cached", true, true, Scripted{.drop = true}, false, view(true, cached, true), true,
       kCached},
      {"network, nothing cached", true, false, Scripted{.drop = true}, false,
       view(true, "null", true), true, std::nullopt},
      {"500", true, true, Scripted{.status = 500, .body = R"({"error":"boom"})"}, false, "boom/500",
       true, kCached},
      {"unreadable 2xx", true, true,
       Scripted{.status = 200, .body = R"({"account":{"id":"a","id":"b"}})"}, false, "bad_answer/0",
       true, kCached},
      {"2xx padded with U+00A0", true, true,
       Scripted{.status = 200, .body = "\xC2\xA0{\"account\":{\"id\":\"a\"}}"}, false,
       "bad_answer/0", true, kCached},
      {"2xx without a body", true, true, Scripted{.status = 200}, false, "bad_answer/0", true,
       kCached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.clear_requests();
    store->change([&](FakeTokenStore::State& s) {
      s = FakeTokenStore::State{};
      if (c.token) s.token = kToken;
      s.fail_remove = c.fail_remove;
    });
    session->set_account(c.with_cache ? std::optional(kCached) : std::nullopt);
    if (c.me) standin.script("GET", kMe, *c.me);

    EXPECT_EQ(outcome(session_view(ctx, *session)), c.want);
    EXPECT_TRUE(stored(c.token_after ? kToken : nullptr));
    EXPECT_EQ(session->account(), c.cache_after);
    auto seen = standin.requests();
    ASSERT_EQ(seen.size(), c.token ? 1u : 0u);
    if (c.token) {
      EXPECT_TRUE(seen[0].header("Authorization") == std::string("Bearer ") + kToken);
    }
  }

  store->change([](FakeTokenStore::State& s) { s.fail_read = true; });
  EXPECT_EQ(outcome(session_view(ctx, *session)), "credential_store/0");
}

TEST_F(CommandsTest, SignUpChecksLocallyInOrderBeforeSending) {
  const std::string at254 = std::string(250, 'a') + "@b.c";
  const std::string at255 = std::string(251, 'a') + "@b.c";
  const std::string ten_two_byte =
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  const struct {
    std::string email;
    std::string password;
    const char* want;  // a refusal, or nullptr when it is sent
  } cases[] = {
      {"no-at-sign", "abc", "bad_email/0"},
      {"  ", "abc", "bad_email/0"},
      {at255, kPassword, "bad_email/0"},
      {" a@example.com ", "123456789", "short_password/0"},
      {"a@example.com", ten_two_byte.substr(2), "short_password/0"},
      {"a@example.com", ten_two_byte, nullptr},
      {at254, kPassword, nullptr},
      {"@", kPassword, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email.substr(0, 20));
    standin.clear_requests();
    auto got = sign_up(ctx, *session, c.email, c.password, "");
    if (c.want) {
      EXPECT_EQ(outcome(got), c.want);
      EXPECT_TRUE(standin.requests().empty());
    } else {
      ASSERT_EQ(standin.requests().size(), 1u);
    }
  }
}

TEST_F(CommandsTest, SignUpSendsTrimmedTextsAndLeavesOutABlankName) {
  ASSERT_TRUE(sign_up(ctx, *session, " \xC2\xA0new@example.com\t", kPassword, " \xE3\x80\x80"));
  ASSERT_TRUE(sign_up(ctx, *session, "named@example.com", kPassword, "  Ada  "));
  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 2u);
  const json first = json::parse(seen[0].body);
  EXPECT_EQ(first["email"], "new@example.com");
  EXPECT_FALSE(first.contains("display_name"));
  EXPECT_TRUE(first["password"] == kPassword);
  EXPECT_EQ(json::parse(seen[1].body)["display_name"], "Ada");
  auto accounts = standin.accounts().list();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1].display_name, "Ada");

  // An address already taken: the service's code, nothing changed here.
  store->change([](FakeTokenStore::State& s) { s.token = kToken; });
  session->set_account(kCached);
  EXPECT_EQ(outcome(sign_up(ctx, *session, "NEW@example.com", kPassword, "")), "email_taken/409");
  EXPECT_TRUE(stored(kToken));
  EXPECT_EQ(session->account(), kCached);
}

TEST_F(CommandsTest, SignInSendsWhatItIsGivenWithoutBearer) {
  standin.accounts().add("ada@example.com", kPassword, "Ada");
  auto got = sign_in(ctx, *session, "\tada@example.com ", kPassword, "lab-pc");
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_EQ((*got)["signed_in"], true);
  EXPECT_EQ((*got)["account"]["display_name"], "Ada");
  auto token = store->state().token;
  ASSERT_TRUE(token && token->starts_with("tws_"));
  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "");
  const json body = json::parse(seen[0].body);
  EXPECT_EQ(body["email"], "ada@example.com");
  EXPECT_EQ(body["label"], "lab-pc");
  EXPECT_EQ(standin.accounts().list()[0].labels, std::vector<std::string>{"lab-pc"});

  // No local check: a blank address goes out as "".
  standin.clear_requests();
  EXPECT_EQ(outcome(sign_in(ctx, *session, "  ", "", "lab-pc")), "wrong_credentials/401");
  EXPECT_EQ(json::parse(standin.requests()[0].body)["email"], "");
  EXPECT_TRUE(token == store->state().token);
}

TEST_F(CommandsTest, SignInFailuresKeepEverything) {
  const struct {
    const char* name;
    Scripted reply;
    bool fail_write;
    const char* want;
  } cases[] = {
      {"no session_token",
       {.status = 200, .body = R"({"account":{"id":"a"}})"},
       false,
       "bad_answer/0"},
      {"token not text",
       {.status = 200, .body = R"({"account":{"id":"a"},"session_token":5})"},
       false,
       "bad_answer/0"},
      {"trailing text",
       {.status = 200, .body = R"({"account":{"id":"a"},"session_token":"t"} x)"},
       false,
       "bad_answer/0"},
      {"padded",
       {.status = 200, .body = "\xC2\xA0{\"account\":{\"id\":\"a\"},\"session_token\":\"t\"}"},
       false,
       "bad_answer/0"},
      {"rate limited",
       {.status = 429, .body = R"({"error":"rate_limited","retry_ms":90000})"},
       false,
       "rate_limited/429"},
      {"no reply", {.drop = true}, false, "network/0"},
      {"store refuses",
       {.status = 200, .body = R"({"account":{"id":"a"},"session_token":"tws_n"})"},
       true,
       "credential_store/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->change([&](FakeTokenStore::State& s) {
      s = FakeTokenStore::State{};
      s.token = kToken;
      s.fail_write = c.fail_write;
    });
    session->set_account(kCached);
    standin.script("POST", "/api/v1/sessions", c.reply);
    auto got = sign_in(ctx, *session, "a@example.com", kPassword, "lab-pc");
    EXPECT_EQ(outcome(got), c.want);
    EXPECT_TRUE(stored(kToken));
    EXPECT_EQ(session->account(), kCached);
  }
  // The retry hint reaches the page.
  standin.script("POST", "/api/v1/sessions",
                 {.status = 429, .body = R"({"error":"rate_limited","retry_ms":90000})"});
  auto limited = sign_in(ctx, *session, "a@example.com", kPassword, "lab-pc");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().to_json().dump(),
            R"({"code":"rate_limited","status":429,"retry_ms":90000})");
}

TEST_F(CommandsTest, RequestResetAnswersNullWithoutReadingTheBody) {
  const struct {
    Scripted reply;
    const char* want;
  } cases[] = {
      {{.status = 202, .body = "{}"}, "null"},
      {{.status = 200, .body = "<html>not json</html>"}, "null"},
      {{.status = 204}, "null"},
      {{.status = 200, .body = R"({"a":1})", .cut_after = 2}, "null"},
      {{.status = 429, .body = R"({"error":"rate_limited","retry_ms":1})"}, "rate_limited/429"},
      {{.drop = true}, "network/0"},
  };
  for (const auto& c : cases) {
    standin.script("POST", "/api/v1/accounts/password_reset", c.reply);
    EXPECT_EQ(outcome(request_reset(ctx, *session, " a@example.com ")), c.want) << c.reply.body;
  }
  standin.clear_requests();
  EXPECT_EQ(outcome(request_reset(ctx, *session, "nobody")), "bad_email/0");
  EXPECT_EQ(outcome(request_reset(ctx, *session, std::string(251, 'a') + "@b.c")), "bad_email/0");
  EXPECT_TRUE(standin.requests().empty());

  standin.clear_scripts();
  ASSERT_EQ(outcome(request_reset(ctx, *session, " a@example.com ")), "null");
  EXPECT_EQ(standin.accounts().reset_requests().back(), "a@example.com");
}

TEST_F(CommandsTest, SignOutGoesOnWhateverTheServiceSays) {
  const struct {
    const char* name;
    std::optional<Scripted> reply;
  } cases[] = {
      {"out of reach", Scripted{.drop = true}},
      {"500", Scripted{.status = 500, .body = R"({"error":"boom"})"}},
      {"401", Scripted{.status = 401, .body = "{}"}},
      {"unknown token at the stand-in", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.clear_requests();
    store->change([](FakeTokenStore::State& s) { s = FakeTokenStore::State{kToken}; });
    session->set_account(kCached);
    if (c.reply) standin.script("DELETE", "/api/v1/sessions/current", *c.reply);
    EXPECT_EQ(outcome(sign_out(ctx, *session)), view(false, "null", false));
    EXPECT_TRUE(stored(nullptr));
    EXPECT_EQ(session->account(), std::nullopt);
    EXPECT_EQ(standin.requests().size(), 1u);
  }

  standin.clear_requests();
  EXPECT_EQ(outcome(sign_out(ctx, *session)), view(false, "null", false));
  EXPECT_TRUE(standin.requests().empty());

  store->change([](FakeTokenStore::State& s) {
    s = FakeTokenStore::State{kToken};
    s.fail_remove = true;
  });
  session->set_account(kCached);
  EXPECT_EQ(outcome(sign_out(ctx, *session)), "credential_store/0");
  EXPECT_EQ(session->account(), kCached);

  store->change([](FakeTokenStore::State& s) { s.fail_read = true; });
  standin.clear_requests();
  EXPECT_EQ(outcome(sign_out(ctx, *session)), "credential_store/0");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(CommandsTest, GuardLooksOnlyAtTheStore) {
  auto none = session_required(*store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_json().dump(),
            R"({"code":"unauthenticated","status":401,"retry_ms":null})");
  store->change([](FakeTokenStore::State& s) { s.token = ""; });
  auto empty = session_required(*store);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  store->change([](FakeTokenStore::State& s) { s.fail_read = true; });
  auto broken = session_required(*store);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_json().dump(),
            R"({"code":"credential_store","status":0,"retry_ms":null})");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(CommandsTest, TokenThatWouldBreakTheHeaderIsNeverSent) {
  store->change([](FakeTokenStore::State& s) { s.token = "tws_a\r\nX-Injected: 1"; });
  session->set_account(kCached);
  // "network": the offline view, token kept.
  EXPECT_EQ(
      session_view(ctx, *session)->dump(),
      view(true,
           R"({"id":"acc-cached","email":"old@example.com","display_name":null,"confirmed":true})",
           true));
  EXPECT_TRUE(standin.requests().empty());
}

// Without a Secret Service every store operation fails and nothing is written
// anywhere instead. Run in a child so that it gets a bus address of its own.
TEST(SystemTokenStoreAlone, NoSecretServiceMeansEveryCallFails) {
  if (std::getenv("TARNWICK_TEST_NO_BUS")) {
    SystemTokenStore store("app.tarnwick.test");
    EXPECT_FALSE(store.read());
    EXPECT_FALSE(store.write("tws_never"));
    EXPECT_FALSE(store.remove());
    Session session(api::make_service("http://127.0.0.1:9/api/v1"),
                    std::make_shared<SystemTokenStore>("app.tarnwick.test"));
    EXPECT_EQ(outcome(session_view(base::Context::background(), session)), "credential_store/0");
    EXPECT_EQ(outcome(sign_out(base::Context::background(), session)), "credential_store/0");
    EXPECT_FALSE(session_required(session.store()));
    return;
  }
  testing::TempDir home;
  auto ran = testing::run_program({std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=SystemTokenStoreAlone.*"},
                                  {{"TARNWICK_TEST_NO_BUS", "1"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"},
                                   {"DISPLAY", std::nullopt},
                                   {"HOME", home.path()},
                                   {"XDG_CONFIG_HOME", home / "config"},
                                   {"XDG_DATA_HOME", home / "data"},
                                   {"XDG_CACHE_HOME", home / "cache"}});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace tarnwick::desktop::session
