#include "testing/standin/accounts.hpp"

#include <sodium.h>

#include <array>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/secret.hpp"
#include "testing/standin/body.hpp"
#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

namespace {

constexpr std::string_view kSessionPrefix = "tws_";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kMinPassword = 10;

// Addresses are told apart without ASCII case.
std::string fold(std::string_view email) {
  std::string out(email);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest digest(std::string_view salt, std::string_view password) {
  Digest out{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, out.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

std::string_view as_text(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

struct Accounts::Impl {
  struct Account {
    std::string id;
    std::string email;
    std::string display_name;
    std::string salt;
    Digest password{};
  };
  struct Open {
    std::string account_id;
    std::string label;
  };

  mutable std::mutex mu;
  std::vector<Account> accounts;
  std::map<std::string, Open, std::less<>> sessions;  // token -> session
  std::vector<std::string> resets;

  Account* find_email(std::string_view email) {
    const std::string folded = fold(email);
    for (auto& a : accounts) {
      if (fold(a.email) == folded) return &a;
    }
    return nullptr;
  }
  const Account* find_id(std::string_view id) const {
    for (const auto& a : accounts) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  static json account_json(const Account& a) {
    return {{"id", a.id},
            {"email", a.email},
            {"display_name", a.display_name.empty() ? json() : json(a.display_name)},
            {"confirmed", false}};
  }

  Account& create(std::string email, std::string password, std::string display_name) {
    Account a;
    a.id = "acc-" + base::random_base64url(9);
    a.email = std::move(email);
    a.display_name = std::move(display_name);
    a.salt = base::random_base64url(16);
    a.password = digest(a.salt, password);
    accounts.push_back(std::move(a));
    return accounts.back();
  }

  Response open_session(const Account& a, int status, std::string label) {
    std::string token = std::string(kSessionPrefix) + base::random_base64url(32);
    sessions.emplace(token, Open{a.id, std::move(label)});
    return reply(status, {{"account", account_json(a)}, {"session_token", token}});
  }

  // The session a request's bearer token names, or nullptr.
  const Open* bearer(const Request& q) const {
    const std::string auth = q.header("Authorization");
    if (!auth.starts_with(kBearer)) return nullptr;
    auto it = sessions.find(std::string_view(auth).substr(kBearer.size()));
    return it == sessions.end() ? nullptr : &it->second;
  }

  Response sign_up(const Request& q) {
    json body = parse_object(q.body);
    if (body.is_null()) return reply_error(422, "invalid", "the body is not a JSON object");
    std::string problem;
    auto email = present_text(body, "email", &problem);
    auto password = email ? present_text(body, "password", &problem) : std::nullopt;
    if (!password) return reply_error(422, "invalid", problem);
    std::string display_name = optional_text(body, "display_name", &problem);
    if (!problem.empty()) return reply_error(422, "invalid", problem);
    if (email->find('@') == std::string::npos || email->size() > 254) {
      return reply_error(422, "bad_email", "that is not an e-mail address");
    }
    if (characters(*password) < kMinPassword) {
      return reply_error(422, "short_password", "the password needs at least 10 characters");
    }
    std::lock_guard lock(mu);
    if (find_email(*email)) return reply_error(409, "email_taken", "an account has that address");
    const Account& a = create(*email, *password, std::move(display_name));
    return open_session(a, 201, "");
  }

  Response sign_in(const Request& q) {
    json body = parse_object(q.body);
    if (body.is_null()) return reply_error(422, "invalid", "the body is not a JSON object");
    std::string problem;
    auto email = present_text(body, "email", &problem);
    auto password = email ? present_text(body, "password", &problem) : std::nullopt;
    auto label = password ? present_text(body, "label", &problem) : std::nullopt;
    if (!label) return reply_error(422, "invalid", problem);
    std::lock_guard lock(mu);
    const Account* a = find_email(*email);
    if (!a || !base::same_secret(as_text(digest(a->salt, *password)), as_text(a->password))) {
      return reply_error(401, "wrong_credentials", "the address or the password is wrong");
    }
    return open_session(*a, 200, std::move(*label));
  }

  Response reset(const Request& q) {
    json body = parse_object(q.body);
    std::string problem;
    auto email = body.is_object() ? present_text(body, "email", &problem) : std::nullopt;
    if (!email) return reply_error(422, "invalid", "email is missing or not text");
    std::lock_guard lock(mu);
    resets.push_back(*email);
    // The same answer whether or not an account has the address.
    return reply(202, json::object());
  }

  Response me(const Request& q) const {
    std::lock_guard lock(mu);
    const Open* open = bearer(q);
    const Account* a = open ? find_id(open->account_id) : nullptr;
    if (!a) return reply_error(401, "unauthenticated", "sign in first");
    return reply(200, {{"account", account_json(*a)}});
  }

  Response sign_out(const Request& q) {
    std::lock_guard lock(mu);
    if (!bearer(q)) return reply_error(401, "unauthenticated", "sign in first");
    const std::string auth = q.header("Authorization");
    sessions.erase(auth.substr(kBearer.size()));
    return Response{204, ""};
  }
};

Accounts::Accounts() : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

Accounts::~Accounts() = default;

std::vector<AccountInfo> Accounts::list() const {
  std::lock_guard lock(impl_->mu);
  std::vector<AccountInfo> out;
  for (const auto& a : impl_->accounts) {
    AccountInfo info{a.id, a.email, a.display_name, 0, {}};
    for (const auto& [token, open] : impl_->sessions) {
      if (open.account_id != a.id) continue;
      ++info.sessions;
      info.labels.push_back(open.label);
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> Accounts::reset_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resets;
}

void Accounts::add(std::string email, std::string password, std::string display_name) {
  std::lock_guard lock(impl_->mu);
  impl_->create(std::move(email), std::move(password), std::move(display_name));
}

std::optional<std::string> Accounts::account_for(const Request& request) const {
  std::lock_guard lock(impl_->mu);
  const Impl::Open* open = impl_->bearer(request);
  if (!open || !impl_->find_id(open->account_id)) return std::nullopt;
  return open->account_id;
}

bool Accounts::remove(std::string_view account_id) {
  std::lock_guard lock(impl_->mu);
  auto& all = impl_->accounts;
  const auto before = all.size();
  std::erase_if(all, [&](const Impl::Account& a) { return a.id == account_id; });
  std::erase_if(impl_->sessions, [&](const auto& s) { return s.second.account_id == account_id; });
  return all.size() != before;
}

Handler owner_route(const Accounts& accounts,
                    std::function<Response(const std::string& account_id, const Request&)> handle) {
  return [&accounts, handle = std::move(handle)](const Request& q) {
    auto id = accounts.account_for(q);
    if (!id) return reply_error(401, "unauthenticated", "sign in first");
    return handle(*id, q);
  };
}

void add_account_routes(Router& router, Accounts& accounts) {
  Accounts::Impl* s = accounts.impl_.get();
  router.add("POST", "/api/v1/accounts", [s](const Request& q) { return s->sign_up(q); });
  router.add("POST", "/api/v1/sessions", [s](const Request& q) { return s->sign_in(q); });
  router.add("POST", "/api/v1/accounts/password_reset",
             [s](const Request& q) { return s->reset(q); });
  router.add("GET", "/api/v1/me", [s](const Request& q) { return s->me(q); });
  router.add("DELETE", "/api/v1/sessions/current",
             [s](const Request& q) { return s->sign_out(q); });
}

}  // namespace tarnwick::testing::standin
