#include "testing/standin/quorls.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/secret.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/body.hpp"
#include "testing/standin/router.hpp"
#include "testing/standin/state.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

struct Quorls::Impl {
  State& state;
  Accounts& accounts;
  std::function<bool(std::string_view)> connected;
  std::function<void(std::string_view)> removed;

  mutable std::mutex mu;
  std::map<std::string, std::string, std::less<>> code_owner;         // code -> account
  std::map<std::string, std::vector<QuorlInfo>, std::less<>> quorls;  // account -> quorls
  std::map<std::string, std::string, std::less<>> renamed;            // device -> name

  std::optional<Device> device(std::string_view device_id) const {
    for (auto& d : state.devices()) {
      if (d.id != device_id) continue;
      if (auto it = renamed.find(d.id); it != renamed.end()) d.name = it->second;
      d.connected = connected(d.id);
      return d;
    }
    return std::nullopt;
  }

  QuorlInfo* find(const std::string& account, std::string_view quorl_id) {
    auto& list = quorls[account];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const QuorlInfo& info) { return info.id == quorl_id; });
    return it == list.end() ? nullptr : &*it;
  }

  // The name of a request body, or the 422 reply.
  static std::optional<Response> name_problem(const Request& q, std::string* name) {
    json body = parse_object(q.body);
    if (body.is_null()) return reply_error(422, "invalid", "the body is not a JSON object");
    std::string problem;
    *name = required_text(body, "name", &problem);
    if (!problem.empty()) return reply_error(422, "invalid", problem);
    return std::nullopt;
  }

  json device_json(const Device& d) const {
    return {{"id", d.id},
            {"kind", "computer"},
            {"name", d.name},
            {"platform", d.platform},
            {"approval", "approved"},
            {"online", d.connected},
            {"state", nullptr},
            {"last_seen_at", nullptr}};
  }

  std::optional<std::string> owner_of_device(std::string_view device_id) const {
    if (!state.known(device_id)) return std::nullopt;
    auto code = state.code_of(device_id);
    if (!code) return std::nullopt;
    auto it = code_owner.find(*code);
    if (it == code_owner.end()) return std::nullopt;
    return it->second;
  }

  QuorlInfo& create(const std::string& account, std::string name) {
    auto& list = quorls[account];
    list.push_back(QuorlInfo{"q-" + base::random_hex(6), std::move(name), {}});
    return list.back();
  }

  static json quorl_json(const QuorlInfo& q) { return {{"id", q.id}, {"name", q.name}}; }

  Response codes(const std::string& account, const Request& q) {
    json body = parse_object(q.body);
    if (!body.is_null() && body.contains("count")) return counted_codes(account, body);
    if (body.is_null() || !body.contains("names") || !body["names"].is_array() ||
        body["names"].empty()) {
      return reply_error(422, "invalid", "names must be a list of device names");
    }
    json out = json::array();
    for (const auto& name : body["names"]) {
      if (!name.is_string() || name.get<std::string>().empty()) {
        return reply_error(422, "invalid", "every name is a text");
      }
    }
    std::lock_guard lock(mu);
    for (const auto& name : body["names"]) {
      std::string code = state.issue_code();
      code_owner[code] = account;
      out.push_back({{"code", code}, {"name", name}});
    }
    return reply(201, {{"codes", out}});
  }

  Response counted_codes(const std::string& account, const json& body) {
    const auto& count = body["count"];
    if (!count.is_number_unsigned() || count.get<std::uint64_t>() < 1 ||
        count.get<std::uint64_t>() > kCodeLimit) {
      return reply_error(422, "invalid", "count must be from 1 to 10");
    }
    json out = json::array();
    std::lock_guard lock(mu);
    for (std::uint64_t i = 0; i < count.get<std::uint64_t>(); ++i) {
      std::string code = state.issue_code();
      code_owner[code] = account;
      out.push_back({{"code", code}, {"expires_at", "2026-12-31T00:00:00Z"}});
    }
    return reply(201, {{"codes", out}});
  }

  Response list(const std::string& account, const Request&) const {
    std::lock_guard lock(mu);
    json out = json::array();
    if (auto it = quorls.find(account); it != quorls.end()) {
      for (const auto& quorl : it->second) out.push_back(quorl_json(quorl));
    }
    return reply(200, {{"quorls", out}});
  }

  Response make(const std::string& account, const Request& q) {
    json body = parse_object(q.body);
    if (body.is_null()) return reply_error(422, "invalid", "the body is not a JSON object");
    std::string problem;
    std::string name = required_text(body, "name", &problem);
    if (!problem.empty()) return reply_error(422, "invalid", problem);
    std::lock_guard lock(mu);
    if (quorls[account].size() >= kQuorlLimit) {
      return reply_error(409, "quorl_limit", "the account has its 20 quorls");
    }
    return reply(201, {{"quorl", quorl_json(create(account, std::move(name)))}});
  }

  // rest: "Q/devices/D"
  Response put_device(const std::string& account, const Request& q) {
    const std::string_view rest = q.rest;
    const auto slash = rest.find("/devices/");
    if (slash == std::string_view::npos) return reply_not_found();
    const std::string quorl_id(rest.substr(0, slash));
    const std::string device_id(rest.substr(slash + 9));
    std::lock_guard lock(mu);
    auto owner = owner_of_device(device_id);
    auto& list = quorls[account];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const QuorlInfo& info) { return info.id == quorl_id; });
    if (it == list.end() || owner != account) return reply_not_found();
    if (std::find(it->devices.begin(), it->devices.end(), device_id) == it->devices.end()) {
      it->devices.push_back(device_id);
    }
    return reply(200, {{"quorl_id", quorl_id}, {"device_id", device_id}});
  }

  Response detail(const std::string& account, const Request& q) {
    std::lock_guard lock(mu);
    QuorlInfo* quorl = find(account, q.rest);
    if (!quorl) return reply_not_found();
    json machines = json::array();
    for (const auto& id : quorl->devices) {
      auto d = device(id);
      machines.push_back({{"kind", "own"},
                          {"name", d ? json(d->name) : json()},
                          {"ready", d && d->connected},
                          {"not_ready", d && d->connected ? json() : json("offline")},
                          {"device_id", id}});
    }
    return reply(
        200,
        {{"quorl",
          {{"id", quorl->id}, {"name", quorl->name}, {"public", false}, {"machines", machines}}}});
  }

  Response rename_quorl(const std::string& account, const Request& q) {
    std::string name;
    if (auto problem = name_problem(q, &name)) return *problem;
    std::lock_guard lock(mu);
    QuorlInfo* quorl = find(account, q.rest);
    if (!quorl) return reply_not_found();
    quorl->name = std::move(name);
    return reply(200, {{"quorl", quorl_json(*quorl)}});
  }

  // rest: "Q" (the quorl) or "Q/devices/D" (a device out of it)
  Response delete_quorl(const std::string& account, const Request& q) {
    const std::string_view rest = q.rest;
    const auto slash = rest.find("/devices/");
    std::lock_guard lock(mu);
    QuorlInfo* quorl = find(account, rest.substr(0, slash));
    if (!quorl) return reply_not_found();
    if (slash != std::string_view::npos) {
      if (std::erase(quorl->devices, std::string(rest.substr(slash + 9))) == 0) {
        return reply_not_found();
      }
      return Response{204, ""};
    }
    std::erase_if(quorls[account], [&](const QuorlInfo& info) { return info.id == rest; });
    return Response{204, ""};
  }

  Response device_list(const std::string& account, const Request&) const {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& d : state.devices()) {
      if (owner_of_device(d.id) != account) continue;
      out.push_back(device_json(*device(d.id)));
    }
    return reply(200, {{"devices", out}});
  }

  Response rename_device(const std::string& account, const Request& q) {
    std::string name;
    if (auto problem = name_problem(q, &name)) return *problem;
    std::lock_guard lock(mu);
    if (owner_of_device(q.rest) != account) return reply_not_found();
    renamed[q.rest] = std::move(name);
    return reply(200, {{"device", device_json(*device(q.rest))}});
  }

  Response delete_device(const std::string& account, const Request& q) {
    const std::string device_id = q.rest;
    {
      std::lock_guard lock(mu);
      if (owner_of_device(device_id) != account) return reply_not_found();
      for (auto& quorl : quorls[account]) std::erase(quorl.devices, device_id);
      state.remove_device(device_id);
    }
    if (removed) removed(device_id);
    return Response{204, ""};
  }
};

Quorls::Quorls(State& state, Accounts& accounts, std::function<bool(std::string_view)> connected,
               std::function<void(std::string_view)> removed)
    : impl_(std::make_unique<Impl>(state, accounts, std::move(connected), std::move(removed))) {}

Quorls::~Quorls() = default;

std::vector<QuorlInfo> Quorls::of_account(std::string_view account_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->quorls.find(account_id);
  if (it == impl_->quorls.end()) return {};
  return it->second;
}

std::string Quorls::add(std::string_view account_id, std::string name) {
  std::lock_guard lock(impl_->mu);
  return impl_->create(std::string(account_id), std::move(name)).id;
}

std::string Quorls::add_device(std::string_view account_id, std::string name) {
  std::lock_guard lock(impl_->mu);
  std::string code = impl_->state.issue_code();
  impl_->code_owner[code] = std::string(account_id);
  Device device{"d-" + base::random_hex(6), std::move(name), "linux", base::random_hex(8),
                base::random_hex(16)};
  impl_->state.enroll(code, device);
  return device.id;
}

std::string Quorls::device_name(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  auto d = impl_->device(device_id);
  return d ? d->name : "";
}

std::string Quorls::owner_of(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->owner_of_device(device_id).value_or("");
}

void add_quorl_routes(Router& router, Quorls& quorls) {
  Quorls::Impl* s = quorls.impl_.get();
  // Each route serves the account whose session the request carries.
  auto owned = [s](auto method) -> Handler {
    return owner_route(s->accounts, [s, method](const std::string& account, const Request& q) {
      return (s->*method)(account, q);
    });
  };
  router.add("POST", "/api/v1/enrollment_codes", owned(&Quorls::Impl::codes));
  router.add("GET", "/api/v1/quorls", owned(&Quorls::Impl::list));
  router.add("POST", "/api/v1/quorls", owned(&Quorls::Impl::make));
  router.add_prefix("PUT", "/api/v1/quorls/", owned(&Quorls::Impl::put_device));
  router.add_prefix("GET", "/api/v1/quorls/", owned(&Quorls::Impl::detail));
  router.add_prefix("PATCH", "/api/v1/quorls/", owned(&Quorls::Impl::rename_quorl));
  router.add_prefix("DELETE", "/api/v1/quorls/", owned(&Quorls::Impl::delete_quorl));
  router.add("GET", "/api/v1/devices", owned(&Quorls::Impl::device_list));
  router.add_prefix("PATCH", "/api/v1/devices/", owned(&Quorls::Impl::rename_device));
  router.add_prefix("DELETE", "/api/v1/devices/", owned(&Quorls::Impl::delete_device));
}

}  // namespace tarnwick::testing::standin
