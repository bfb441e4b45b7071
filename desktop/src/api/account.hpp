// The account endpoints: who is signed in, opening a session (sign-in and
// sign-up), asking for a password reset and closing the session.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/api/api.hpp"

namespace tarnwick::desktop::api {

struct Account {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool confirmed = false;

  static constexpr auto fields() {
    return record::table("Account", record::required("id", &Account::id),
                         record::optional("email", &Account::email),
                         record::optional("display_name", &Account::display_name),
                         record::defaulted("confirmed", &Account::confirmed));
  }
  bool operator==(const Account&) const = default;
};

// GET /me
struct MeReply {
  Account account;

  static constexpr auto fields() {
    return record::table("MeReply", record::required("account", &MeReply::account));
  }
};

// POST /sessions and POST /accounts
struct SessionReply {
  Account account;
  std::string session_token;

  static constexpr auto fields() {
    return record::table("SessionReply", record::required("account", &SessionReply::account),
                         record::required("session_token", &SessionReply::session_token));
  }
};

// The signed-in account; the 2xx body is read in the direct form.
std::expected<Account, Failure> me_read(const base::Context& ctx, const Service& service,
                                        std::string_view token);

// Sign-in without a bearer token: {"email", "password", "label"} as given.
std::expected<SessionReply, Failure> session_create(const base::Context& ctx,
                                                    const Service& service, std::string_view email,
                                                    std::string_view password,
                                                    std::string_view label);

// Sign-up without a bearer token; "display_name" only when not empty.
std::expected<SessionReply, Failure> account_create(const base::Context& ctx,
                                                    const Service& service, std::string_view email,
                                                    std::string_view password,
                                                    std::string_view display_name);

// A 2xx reply of either session call as SessionReply (direct form), or none.
std::optional<SessionReply> session_reply_decode(const Reply& reply);

// Any 2xx counts, its body unread.
std::expected<void, Failure> password_reset_request(const base::Context& ctx,
                                                    const Service& service, std::string_view email);

// DELETE /sessions/current with the token; any 2xx counts, its body unread.
std::expected<void, Failure> session_delete(const base::Context& ctx, const Service& service,
                                            std::string_view token);

}  // namespace tarnwick::desktop::api
