#include "testing/standin/hosting.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "testing/standin/accounts.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/state.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

namespace {

constexpr int kRetestLimit = 3;

const json& catalogue() {
  static const json list = json::array({
      {{"name", "tinyllama-1.1b"},
       {"title", "TinyLlama 1.1B Chat"},
       {"about", "A small chat model"},
       {"licence", "Apache-2.0"},
       {"parameters", "1.1B"},
       {"min_vram_mb", 2048},
       {"size_bytes", 669000000}},
      {{"name", "qwen2.5-0.5b"},
       {"title", "Qwen2.5 0.5B Instruct"},
       {"licence", "Apache-2.0"},
       {"parameters", "0.5B"},
       {"min_vram_mb", 1024},
       {"size_bytes", 398000000}},
  });
  return list;
}

bool in_catalogue(std::string_view name) {
  return std::any_of(catalogue().begin(), catalogue().end(),
                     [&](const json& m) { return m["name"] == name; });
}

}  // namespace

struct Hosting::Impl {
  const State& state;
  const Accounts& accounts;
  const Quorls& quorls;

  mutable std::mutex mu;
  // device -> model -> state, in order of ordering
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> hosted;
  std::map<std::string, json, std::less<>> specs;            // device -> fleet entry over default
  std::map<std::string, std::string, std::less<>> approval;  // device -> review state
  std::map<std::string, int, std::less<>> retests;

  const QuorlInfo* quorl_of(const std::vector<QuorlInfo>& own, std::string_view id) const {
    for (const auto& q : own) {
      if (q.id == id) return &q;
    }
    return nullptr;
  }

  json machine(const std::string& device) const {
    json hosting = json::array();
    if (auto it = hosted.find(device); it != hosted.end()) {
      for (const auto& [model, where] : it->second) {
        hosting.push_back({{"name", model},
                           {"state", where},
                           {"done_bytes", nullptr},
                           {"total_bytes", nullptr},
                           {"detail", nullptr}});
      }
    }
    return {{"device_id", device}, {"name", quorls.device_name(device)}, {"online", true},
            {"can_host", true},    {"vram_total_mb", nullptr},           {"disk_free_mb", nullptr},
            {"hosting", hosting}};
  }

  Response hosting_of(const std::string& account, const Request& q) const {
    const auto own = quorls.of_account(account);
    const QuorlInfo* quorl = quorl_of(own, q.rest);
    if (quorl == nullptr) return reply_not_found();
    std::lock_guard lock(mu);
    json machines = json::array();
    for (const auto& d : quorl->devices) machines.push_back(machine(d));
    return reply(200, {{"catalogue", catalogue()}, {"machines", machines}});
  }

  Response served(const std::string& account, const Request& q) const {
    const auto own = quorls.of_account(account);
    const QuorlInfo* quorl = quorl_of(own, q.rest);
    if (quorl == nullptr) return reply_not_found();
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, json>> models;
    for (const auto& d : quorl->devices) {
      auto it = hosted.find(d);
      if (it == hosted.end()) continue;
      for (const auto& [model, where] : it->second) {
        if (where != "ready") continue;
        auto m = std::find_if(models.begin(), models.end(),
                              [&](const auto& e) { return e.first == model; });
        if (m == models.end()) m = models.insert(models.end(), {model, json::array()});
        m->second.push_back(quorls.device_name(d));
      }
    }
    json out = json::array();
    for (auto& [name, machines] : models) out.push_back({{"name", name}, {"machines", machines}});
    return reply(200, {{"models", out}});
  }

  Response order(const std::string& account, const Request& q, bool install) {
    // rest: Q/D/M
    const std::size_t a = q.rest.find('/');
    const std::size_t b = q.rest.find('/', a + 1);
    const std::string quorl_id = q.rest.substr(0, a);
    const std::string device = q.rest.substr(a + 1, b - a - 1);
    const std::string model = q.rest.substr(b + 1);
    const auto own = quorls.of_account(account);
    const QuorlInfo* quorl = quorl_of(own, quorl_id);
    if (quorl == nullptr ||
        std::find(quorl->devices.begin(), quorl->devices.end(), device) == quorl->devices.end() ||
        !in_catalogue(model)) {
      return reply_not_found();
    }
    std::lock_guard lock(mu);
    auto& list = hosted[device];
    auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == model; });
    if (!install) {
      if (it != list.end()) list.erase(it);
      return Response{204, {}};
    }
    if (it != list.end()) return reply_error(409, "taken", "the model is on that computer already");
    if (list.size() >= kModelsPerMachine) {
      return reply_error(409, "too_many", "a computer serves four models at most");
    }
    list.emplace_back(model, "downloading");
    return reply(200, {{"state", "downloading"}});
  }

  json specs_of(const std::string& device) const {
    const auto a = approval.find(device);
    json entry = {{"id", device},
                  {"name", quorls.device_name(device)},
                  {"approval", a == approval.end() ? "pending" : a->second},
                  {"online", false},
                  {"compute_class", "cpu"},
                  {"hardware", {{"os", "linux"}, {"gpus", json::array()}}},
                  {"verification", {{"flags", json::array()}}}};
    if (auto s = specs.find(device); s != specs.end()) entry.merge_patch(s->second);
    return entry;
  }

  Response fleet(const std::string& account, const Request&) const {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& d : state.devices()) {
      if (quorls.owner_of(d.id) == account) out.push_back(specs_of(d.id));
    }
    return reply(200, {{"devices", out}});
  }

  Response retest(const std::string& account, const Request& q) {
    const std::string device = q.rest;
    if (quorls.owner_of(device) != account) return reply_not_found();
    std::lock_guard lock(mu);
    const auto a = approval.find(device);
    const std::string now = a == approval.end() ? "pending" : a->second;
    if (now == "pending") return reply_error(409, "no_change", "the computer waits for review");
    if (now == "approved") return reply_error(409, "no_retest", "the computer is approved");
    if (retests[device] >= kRetestLimit) {
      return reply_error(429, "retest_limit", "three retests in seven days");
    }
    ++retests[device];
    approval[device] = "pending";
    return reply(200, {{"device", {{"approval", "pending"}}}});
  }
};

Hosting::Hosting(const State& state, const Accounts& accounts, const Quorls& quorls)
    : impl_(std::make_unique<Impl>(state, accounts, quorls)) {}
Hosting::~Hosting() = default;

void Hosting::set_state(std::string_view device_id, std::string_view model, std::string state) {
  std::lock_guard lock(impl_->mu);
  auto& list = impl_->hosted[std::string(device_id)];
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == model; });
  if (state.empty()) {
    if (it != list.end()) list.erase(it);
  } else if (it != list.end()) {
    it->second = std::move(state);
  } else {
    list.emplace_back(std::string(model), std::move(state));
  }
}

std::optional<std::string> Hosting::state(std::string_view device_id,
                                          std::string_view model) const {
  std::lock_guard lock(impl_->mu);
  auto d = impl_->hosted.find(device_id);
  if (d == impl_->hosted.end()) return std::nullopt;
  for (const auto& [name, where] : d->second) {
    if (name == model) return where;
  }
  return std::nullopt;
}

void Hosting::set_specs(std::string_view device_id, std::string_view specs_json) {
  std::lock_guard lock(impl_->mu);
  impl_->specs[std::string(device_id)] = json::parse(specs_json);
}

void Hosting::set_approval(std::string_view device_id, std::string approval) {
  std::lock_guard lock(impl_->mu);
  impl_->approval[std::string(device_id)] = std::move(approval);
}

void add_hosting_routes(Router& router, Hosting& hosting) {
  Hosting::Impl* s = hosting.impl_.get();
  auto owned = [s](auto fn) -> Handler {
    return owner_route(s->accounts, [s, fn](const std::string& account, const Request& q) {
      return fn(*s, account, q);
    });
  };
  using I = Hosting::Impl;
  using A = const std::string&;
  using R = const Request&;
  router.add_pattern("GET", "/api/v1/quorls/*/hosting",
                     owned([](I& i, A a, R q) { return i.hosting_of(a, q); }));
  router.add_pattern("GET", "/api/v1/quorls/*/models",
                     owned([](I& i, A a, R q) { return i.served(a, q); }));
  router.add_pattern("PUT", "/api/v1/quorls/*/devices/*/models/*",
                     owned([](I& i, A a, R q) { return i.order(a, q, true); }));
  router.add_pattern("DELETE", "/api/v1/quorls/*/devices/*/models/*",
                     owned([](I& i, A a, R q) { return i.order(a, q, false); }));
  router.add("GET", "/api/v1/fleet", owned([](I& i, A a, R q) { return i.fleet(a, q); }));
  router.add_pattern("POST", "/api/v1/devices/*/retest",
                     owned([](I& i, A a, R q) { return i.retest(a, q); }));
}

}  // namespace tarnwick::testing::standin
