// The sign-in session: the session token in the credential store, never in a
// file; the account the service last returned, in memory only; the guard of
// every account-bound command and the view the account commands answer with.
//
// Token store calls block (D-Bus), so their callers run on the runtime's
// blocking pool, never on an I/O thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/api/account.hpp"
#include "desktop/src/api/api.hpp"
#include "desktop/src/api/failure.hpp"

namespace tarnwick::desktop::session {

using api::Account;

// Where the session token is kept. An error's text is the store's own and is
// never shown or kept: callers turn it into "credential_store".
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, or none.
  virtual base::Result<std::optional<std::string>> read() = 0;
  // Creates the entry or replaces the token in it.
  virtual base::Status write(std::string_view token) = 0;
  // Nothing stored counts as deleted.
  virtual base::Status remove() = 0;
};

// The Secret Service entry {service: the application identifier, username:
// "session"}. Holds no state: every call looks the entry up afresh. Without a
// Secret Service every call fails; there is no fallback to a file.
class SystemTokenStore final : public TokenStore {
 public:
  explicit SystemTokenStore(std::string app_id);
  base::Result<std::optional<std::string>> read() override;
  base::Status write(std::string_view token) override;
  base::Status remove() override;

 private:
  std::string app_id_;
};

// Managed state "session": the API base and client, the token store and the
// cached account. The account lock is held only to copy or replace it.
class Session {
 public:
  Session(api::Service service, std::shared_ptr<TokenStore> store);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const api::Service& service() const { return service_; }
  const std::string& base() const { return service_.base; }
  TokenStore& store() const { return *store_; }

  std::optional<Account> account() const;
  void set_account(std::optional<Account> account);

 private:
  api::Service service_;
  std::shared_ptr<TokenStore> store_;
  mutable std::mutex mu_;
  std::optional<Account> account_;
};

struct SessionView {
  bool signed_in = false;
  std::optional<Account> account;
  std::string server;
  bool offline = false;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("SessionView", r::required("signed_in", &SessionView::signed_in),
                    r::optional("account", &SessionView::account),
                    r::required("server", &SessionView::server),
                    r::required("offline", &SessionView::offline));
  }
};

// The guard: the stored token exactly as stored, "unauthenticated" (401) when
// none is stored, "credential_store" when the store fails. Sends nothing.
std::expected<std::string, api::Failure> session_required(TokenStore& store);

api::Failure credential_store_failure(const base::Error& dropped);

// The view of the cached account: signed in exactly when one is cached.
SessionView session_read(const Session& session, bool offline);

// Compact JSON, keys "signed_in", "account", "server", "offline".
std::string session_view_write(const SessionView& view);

}  // namespace tarnwick::desktop::session
