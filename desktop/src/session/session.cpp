#include "desktop/src/session/session.hpp"

#include <libsecret/secret.h>

namespace tarnwick::desktop::session {

namespace {

constexpr const char* kUser = "session";

const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of a GError and gives its text.
base::Error take_error(GError* err) {
  std::string text = err && err->message ? err->message : "the credential store failed";
  if (err) g_error_free(err);
  return base::Error(std::move(text));
}

}  // namespace

SystemTokenStore::SystemTokenStore(std::string app_id) : app_id_(std::move(app_id)) {}

base::Result<std::optional<std::string>> SystemTokenStore::read() {
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &err, "service", app_id_.c_str(),
                                             "username", kUser, nullptr);
  if (err) {
    if (found) secret_password_free(found);
    return std::unexpected(take_error(err));
  }
  if (!found) return std::optional<std::string>();
  std::string token = found;
  secret_password_free(found);  // wipes the copy libsecret made
  return std::optional<std::string>(std::move(token));
}

base::Status SystemTokenStore::write(std::string_view token) {
  const std::string label = "session." + app_id_;
  const std::string secret(token);
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &err, "service",
                                                 app_id_.c_str(), "username", kUser, nullptr);
  if (!ok || err) return std::unexpected(take_error(err));
  return {};
}

base::Status SystemTokenStore::remove() {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", app_id_.c_str(), "username", kUser,
                             nullptr);
  if (err) return std::unexpected(take_error(err));
  return {};
}

Session::Session(api::Service service, std::shared_ptr<TokenStore> store)
    : service_(std::move(service)), store_(std::move(store)) {}

std::optional<Account> Session::account() const {
  std::lock_guard lock(mu_);
  return account_;
}

void Session::set_account(std::optional<Account> account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

api::Failure credential_store_failure(const base::Error&) {
  return api::Failure::of("credential_store");
}

std::expected<std::string, api::Failure> session_required(TokenStore& store) {
  auto token = store.read();
  if (!token) return std::unexpected(credential_store_failure(token.error()));
  if (!*token) return std::unexpected(api::Failure::of("unauthenticated", 401));
  return std::move(**token);
}

SessionView session_read(const Session& session, bool offline) {
  SessionView view;
  view.account = session.account();
  view.signed_in = view.account.has_value();
  view.server = api::server_of_base(session.base());
  view.offline = offline;
  return view;
}

std::string session_view_write(const SessionView& view) { return record::write_text(view); }

}  // namespace tarnwick::desktop::session
