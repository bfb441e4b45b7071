#include "desktop/src/wallet/wallet.hpp"

#include "desktop/src/session/test/signed_in.hpp"
#include "testing/standin/wallet.hpp"

namespace tarnwick::desktop::wallet {
namespace {

using session::FakeTokenStore;
using session::outcome;
using testing::standin::Scripted;

constexpr const char* kWallet = "/api/v1/wallet";
constexpr const char* kHistory = "/api/v1/wallet/history";
constexpr const char* kConvert = "/api/v1/wallet/convert";
constexpr const char* kKey = "6f1c2a9e-0b7d-4c55-9e1a-3d2f8b6a7c10";

const std::string kZeroWallet =
    R"({"balances":{"purchased":0,"promotional":0,"held":0,"pending_earnings":0,"settled_earnings":0},)"
    R"("spendable":0,"subcredits_per_credit":1000,"repeat":null})";

using WalletTest = session::SignedIn;

TEST_F(WalletTest, ConvertsSettledEarningsAgainstTheStandIn) {
  standin.wallets().set_balances(account, {.purchased = 1500,
                                           .promotional = 250,
                                           .held = 100,
                                           .pending_earnings = 9223372036854775807,
                                           .settled_earnings = 7000});
  standin.wallets().add_movement(account, {"2026-12-01T10:00:00.123456Z", "earn", "", "x", -5});
  const std::string wallet_before =
      R"({"balances":{"purchased":1500,"promotional":250,"held":100,)"
      R"("pending_earnings":9223372036854775807,"settled_earnings":7000},)"
      R"("spendable":1650,"subcredits_per_credit":1000,"repeat":null})";
  const std::string earn =
      R"({"at":"2026-12-01T10:00:00.123456Z","kind":"earn","memo":"","balance":"x","amount":-5})";
  EXPECT_EQ(outcome(wallet_view(ctx, *session)),
            R"({"wallet":)" + wallet_before + R"(,"history":[)" + earn + "]}");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/wallet", "GET /api/v1/wallet/history"}));
  EXPECT_EQ(standin.requests()[1].query, "limit=50");
  EXPECT_EQ(standin.requests()[0].header("Authorization"),
            "Bearer " + store->state().token.value_or(""));

  standin.clear_requests();
  const auto converted = wallet_convert(ctx, *session, 2500, kKey);
  ASSERT_TRUE(converted) << outcome(converted);
  const auto& w = (*converted)["wallet"];
  EXPECT_EQ(w["balances"]["settled_earnings"], 4500);
  EXPECT_EQ(w["balances"]["purchased"], 4000);
  EXPECT_EQ(w["repeat"], nullptr) << "the view is read afresh, not taken from the convert reply";
  ASSERT_EQ((*converted)["history"].size(), 2u);
  EXPECT_EQ((*converted)["history"][0]["kind"], "convert");
  EXPECT_EQ((*converted)["history"][0]["amount"], 2500);
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /api/v1/wallet/convert", "GET /api/v1/wallet",
                                              "GET /api/v1/wallet/history"}));
  EXPECT_EQ(
      nlohmann::json::parse(standin.requests()[0].body),
      nlohmann::json::parse(std::string(R"({"amount":2500,"idempotency_key":")") + kKey + "\"}"));
  EXPECT_EQ(standin.requests()[0].header("Content-Type"), "application/json");

  // The same key and amount again: the service's answer for a repeat; another
  // amount under that key, or more than is settled, is the service's refusal.
  EXPECT_EQ(outcome(wallet_convert(ctx, *session, 2500, kKey)),
            outcome(wallet_view(ctx, *session)));
  EXPECT_EQ(standin.wallets().balances(account).settled_earnings, 4500);
  EXPECT_EQ(outcome(wallet_convert(ctx, *session, 2600, kKey)), "key_reused/409");
  EXPECT_EQ(outcome(wallet_convert(ctx, *session, 4501, "another-key-1")),
            "insufficient_funds/409");
  EXPECT_EQ(outcome(wallet_convert(ctx, *session, 18446744073709551615u, "another-key-2")),
            "invalid_amount/422")
      << "no upper limit here: the service judges the amount";
}

TEST_F(WalletTest, TheLocalRuleSendsNothing) {
  const struct {
    std::uint64_t amount;
    std::string key;
    bool ok;
  } cases[] = {
      {0, kKey, false},
      {1, "1234567", false},
      {1, std::string(61, 'k'), false},
      {1, "has a space", false},
      {1, "has/a/slash", false},
      {1, "caf\xC3\xA9-latte", false},
      {1, " padded-key ", false},
      {1, "12345678", true},
      {1, std::string(60, 'k'), true},
      {1, kKey, true},
      {1, "Az09-.:_Az09-.:_", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(convert_acceptable(c.amount, c.key), c.ok);
    if (c.ok) continue;
    standin.clear_requests();
    EXPECT_EQ(outcome(wallet_convert(ctx, *session, c.amount, c.key)), "invalid_amount/0");
    EXPECT_TRUE(standin.requests().empty());
  }

  // Signed out, the guard answers first, also for an amount the rule refuses.
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  standin.clear_requests();
  EXPECT_EQ(outcome(wallet_convert(ctx, *session, 0, kKey)), "unauthenticated/401");
  EXPECT_EQ(outcome(wallet_view(ctx, *session)), "unauthenticated/401");
  store->change([](FakeTokenStore::State& s) { s.fail_read = true; });
  EXPECT_EQ(outcome(wallet_convert(ctx, *session, 1, kKey)), "credential_store/0");
  EXPECT_EQ(outcome(wallet_view(ctx, *session)), "credential_store/0");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(WalletTest, RecordsAreReadStrictlyAndWrittenWhole) {
  const std::string history_one = R"({"entries":[{"kind":"spend","amount":-300}]})";
  const std::string spend =
      R"({"at":null,"kind":"spend","memo":null,"balance":null,"amount":-300})";
  const std::string balances =
      R"({"purchased":1,"promotional":2,"held":3,"pending_earnings":4,"settled_earnings":5})";
  const struct {
    const char* name;
    std::string wallet;
    std::string history;
    std::string want;  // the answer, or code/status
  } cases[] = {
      {"only the unit", R"({"subcredits_per_credit":1000})", R"({"entries":[]})",
       R"({"wallet":)" + kZeroWallet + R"(,"history":[]})"},
      {"the array form", R"([[1,2,3,4,5],10,1000])", history_one,
       R"({"wallet":{"balances":)" + balances +
           R"(,"spendable":10,"subcredits_per_credit":1000,"repeat":null},"history":[)" + spend +
           "]}"},
      {"extremes and repeat",
       R"({"spendable":-9223372036854775808,"subcredits_per_credit":0,)"
       R"("repeat":false,"balances":{"held":9223372036854775807,"x":[1]}})",
       R"({"entries":[{},["2026-01-01","payout","m","b",-2500]],"more":1})",
       R"({"wallet":{"balances":{"purchased":0,"promotional":0,"held":9223372036854775807,)"
       R"("pending_earnings":0,"settled_earnings":0},"spendable":-9223372036854775808,)"
       R"("subcredits_per_credit":0,"repeat":false},"history":[{"at":null,"kind":null,"memo":null,)"
       R"("balance":null,"amount":0},{"at":"2026-01-01","kind":"payout","memo":"m","balance":"b",)"
       R"("amount":-2500}]})"},
      {"repeat null", R"({"subcredits_per_credit":1000,"repeat":null})", R"({"entries":[]})",
       R"({"wallet":)" + kZeroWallet + R"(,"history":[]})"},
      {"no unit", R"({"spendable":5})", history_one, "bad_answer/0"},
      {"unit null", R"({"subcredits_per_credit":null})", history_one, "bad_answer/0"},
      {"balances null", R"({"subcredits_per_credit":1000,"balances":null})", history_one,
       "bad_answer/0"},
      {"a fraction", R"({"subcredits_per_credit":1000,"spendable":12.5})", history_one,
       "bad_answer/0"},
      {"5.0", R"({"subcredits_per_credit":1000,"spendable":5.0})", history_one, "bad_answer/0"},
      {"an exponent", R"({"subcredits_per_credit":1e3})", history_one, "bad_answer/0"},
      {"beyond 64 bits",
       R"({"subcredits_per_credit":1000,"balances":{"held":9223372036854775808}})", history_one,
       "bad_answer/0"},
      {"below 64 bits", R"({"subcredits_per_credit":1000,"spendable":-9223372036854775809})",
       history_one, "bad_answer/0"},
      {"a text amount", R"({"subcredits_per_credit":"1000"})", history_one, "bad_answer/0"},
      {"repeat a text", R"({"subcredits_per_credit":1000,"repeat":"yes"})", history_one,
       "bad_answer/0"},
      {"a key twice", R"({"subcredits_per_credit":1000,"spendable":1,"spendable":2})", history_one,
       "bad_answer/0"},
      {"a short array", R"([[],10])", history_one, "bad_answer/0"},
      {"a long array", R"([[],10,1000,true,5])", history_one, "bad_answer/0"},
      {"a second value", R"({"subcredits_per_credit":1000} {})", history_one, "bad_answer/0"},
      {"an empty wallet body", "", history_one, "bad_answer/0"},
      {"amount null", R"({"subcredits_per_credit":1000})", R"({"entries":[{"amount":null}]})",
       "bad_answer/0"},
      {"amount a fraction", R"({"subcredits_per_credit":1000})", R"({"entries":[{"amount":1.5}]})",
       "bad_answer/0"},
      {"kind a number", R"({"subcredits_per_credit":1000})", R"({"entries":[{"kind":3}]})",
       "bad_answer/0"},
      {"a movement too long", R"({"subcredits_per_credit":1000})",
       R"({"entries":[[null,null,null,null,1,2]]})", "bad_answer/0"},
      {"no entries", R"({"subcredits_per_credit":1000})", R"({"items":[]})", "bad_answer/0"},
      {"entries null", R"({"subcredits_per_credit":1000})", R"({"entries":null})", "bad_answer/0"},
      {"entries twice", R"({"subcredits_per_credit":1000})", R"({"entries":[],"entries":[]})",
       "bad_answer/0"},
      {"an empty history body", R"({"subcredits_per_credit":1000})", " \n", "bad_answer/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("GET", kWallet, Scripted{.status = 200, .body = c.wallet});
    standin.script("GET", kHistory, Scripted{.status = 200, .body = c.history});
    EXPECT_EQ(outcome(wallet_view(ctx, *session)), c.want);
  }

  // A big history is given whole and in order.
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 60; ++i) entries.push_back({{"amount", i}});
  standin.clear_scripts();
  standin.script("GET", kHistory,
                 Scripted{.status = 200, .body = nlohmann::json{{"entries", entries}}.dump()});
  const auto big = wallet_view(ctx, *session);
  ASSERT_TRUE(big) << outcome(big);
  ASSERT_EQ((*big)["history"].size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ((*big)["history"][i]["amount"], i);

  // 10 MiB: a string that never ends, and nesting far too deep.
  for (const std::string& body :
       {R"({"subcredits_per_credit":1000,"memo":")" + std::string(10u << 20, 'a'),
        std::string(10u << 20, '[')}) {
    standin.clear_scripts();
    standin.script("GET", kWallet, Scripted{.status = 200, .body = body});
    EXPECT_EQ(outcome(wallet_view(ctx, *session)), "bad_answer/0");
    standin.script("POST", kConvert, Scripted{.status = 200, .body = body});
    EXPECT_EQ(outcome(wallet_convert(ctx, *session, 1, kKey)), "bad_answer/0");
  }
}

TEST_F(WalletTest, FailuresOfEachRequest) {
  standin.wallets().set_balances(account, {.settled_earnings = 1000});
  for (const auto& k : session::failure_kinds(R"({"subcredits_per_credit":1000})")) {
    SCOPED_TRACE(k.name);
    for (const char* path : {kWallet, kHistory, kConvert}) {
      SCOPED_TRACE(path);
      standin.clear_scripts();
      standin.clear_requests();
      standin.script(path == kConvert ? "POST" : "GET", path, k.reply);
      const auto viewed = wallet_view(ctx, *session);
      const auto converted = wallet_convert(ctx, *session, 1, kKey);
      const auto& got = path == kConvert ? converted : viewed;
      EXPECT_EQ(outcome(got), k.want);
      if (!got) {
        EXPECT_EQ(got.error().retry_ms, k.retry_ms);
      }
      if (path == kWallet) {
        const auto paths = sent();
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "GET /api/v1/wallet/history"), 0)
            << "no history is asked for once the wallet failed";
      }
      // The service's 401 is passed on like any other code; the stored
      // sign-in stays until the session view hears it from "/me".
      EXPECT_EQ(store->state().token, token);
    }
  }
}

}  // namespace
}  // namespace tarnwick::desktop::wallet
