#include "testing/standin/identity.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/standin/accounts.hpp"
#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

struct Identities::Impl {
  mutable std::mutex mu;
  std::map<std::string, Record, std::less<>> records;

  static json record_json(const Record& r) {
    json check;
    if (r.check) {
      check = {{"id", r.check->id},
               {"status", r.check->status},
               {"method", r.check->method},
               {"reason", r.check->reason.empty() ? json() : json(r.check->reason)},
               {"submitted_at", r.check->submitted_at}};
    }
    return {
        {"required", r.required}, {"method", r.method}, {"verified", r.verified}, {"check", check}};
  }

  Response read(const std::string& id) const {
    std::lock_guard lock(mu);
    auto it = records.find(id);
    return reply(200, {{"identity", record_json(it == records.end() ? Record{} : it->second)}});
  }

  Response withdraw(const std::string& id, const std::string& check_id) {
    std::lock_guard lock(mu);
    auto it = records.find(id);
    if (it == records.end() || !it->second.check || it->second.check->id != check_id) {
      return reply_error(404, "not_found", "no such check request");
    }
    if (it->second.check->status != "pending") {
      return reply_error(409, "not_pending", "the request is no longer waiting");
    }
    it->second.check->status = "withdrawn";
    return Response{204, ""};
  }
};

Identities::Identities() : impl_(std::make_unique<Impl>()) {}
Identities::~Identities() = default;

Identities::Record Identities::get(std::string_view account_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(account_id);
  return it == impl_->records.end() ? Record{} : it->second;
}

void Identities::set(std::string_view account_id, Record record) {
  std::lock_guard lock(impl_->mu);
  impl_->records.insert_or_assign(std::string(account_id), std::move(record));
}

void Identities::forget(std::string_view account_id) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->records.find(account_id); it != impl_->records.end()) {
    impl_->records.erase(it);
  }
}

void add_identity_routes(Router& router, const Accounts& accounts, Identities& identities) {
  Identities::Impl* s = identities.impl_.get();
  router.add(
      "GET", "/api/v1/me/identity",
      owner_route(accounts, [s](const std::string& id, const Request&) { return s->read(id); }));
  router.add_prefix("DELETE", "/api/v1/me/identity/",
                    owner_route(accounts, [s](const std::string& id, const Request& q) {
                      return s->withdraw(id, q.rest);
                    }));
}

}  // namespace tarnwick::testing::standin
