// What the tests of the account-bound commands share: an account at a
// stand-in service, signed in with its token in a token store in memory, and
// the ways an error reply or the connection can fail a request.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/session/commands.hpp"
#include "desktop/src/session/test/fake_token_store.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::desktop::session {

inline constexpr const char* kSignedInPassword = "correct horse battery";

// The answer as JSON text, or the failure as "code/status".
inline std::string outcome(const api::CommandResult& r) {
  if (!r) return r.error().code + "/" + std::to_string(r.error().status);
  return r->dump();
}

class SignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.start());
    session = std::make_unique<Session>(api::make_service(standin.base_url() + "/api/v1"), store);
    standin.accounts().add("ada@example.com", kSignedInPassword);
    ASSERT_TRUE(sign_in(ctx, *session, "ada@example.com", kSignedInPassword, "test"));
    account = standin.accounts().list()[0].id;
    token = *store->state().token;
    standin.clear_requests();
  }
  // "METHOD /path" of every request the service got.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : standin.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  testing::standin::Standin standin;
  std::shared_ptr<FakeTokenStore> store = std::make_shared<FakeTokenStore>();
  std::unique_ptr<Session> session;
  std::string account;
  std::string token;
  base::Context ctx = base::Context::background();
};

// One way a request fails, and the failure it must give.
struct FailureKind {
  const char* name;
  testing::standin::Scripted reply;
  std::string want;  // "code/status"
  std::optional<std::uint64_t> retry_ms;
};

// Every kind of failure a request to the service can end in; `ok_body` is a
// readable 2xx body for the kind whose body breaks off.
inline std::vector<FailureKind> failure_kinds(const std::string& ok_body) {
  return {
      {"401", {.status = 401, .body = R"({"error":"unauthenticated"})"}, "unauthenticated/401", {}},
      {"404", {.status = 404, .body = R"({"error":"not_found"})"}, "not_found/404", {}},
      {"409", {.status = 409, .body = R"({"error":"conflict","detail":"x"})"}, "conflict/409", {}},
      {"422 with detail",
       {.status = 422, .body = R"({"error":"invalid","detail":"too small"})"},
       "invalid/422",
       {}},
      {"429",
       {.status = 429, .body = R"({"error":"rate_limited","retry_ms":90000})"},
       "rate_limited/429",
       90000},
      {"503", {.status = 503, .body = "<html>down</html>"}, "bad_answer/503", {}},
      {"500 without a code", {.status = 500, .body = R"({"retry_ms":5})"}, "bad_answer/500", 5},
      {"network", {.drop = true}, "network/0", {}},
      {"a 2xx that is not JSON", {.status = 200, .body = "OK"}, "bad_answer/0", {}},
      {"a broken-off 2xx", {.status = 200, .body = ok_body, .cut_after = 3}, "bad_answer/0", {}},
  };
}

}  // namespace tarnwick::desktop::session
