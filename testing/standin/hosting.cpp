#include "testing/standin/hosting.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/secret.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/channel.hpp"
#include "testing/standin/model_files.hpp"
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

// The service's code for an agent's refusal of an order.
std::string refusal_code(std::string_view error) {
  for (const char* code : {"no_runtime", "taken", "too_many"}) {
    if (error == code) return code;
  }
  return "refused";
}

// One model on a machine: recorded with its state, or ordered from the
// agent, whose reports after `since` (the device's log length when the order
// went out) then tell its state.
struct Entry {
  std::string model;
  std::string state;
  bool live = false;
  std::size_t since = 0;
};

// An install as the agent's last "models" report gives it.
json reported_install(const json& report, std::string_view model) {
  const auto installs = report.find("installs");
  if (installs == report.end() || !installs->is_array()) return nullptr;
  for (const auto& i : *installs) {
    if (i.is_object() && i.value("name", json()) == model && i.value("state", json()).is_string()) {
      return i;
    }
  }
  return nullptr;
}

json number_or_null(const json& install, const char* key) {
  const auto v = install.find(key);
  return v != install.end() && v->is_number_integer() ? *v : json();
}

}  // namespace

struct Hosting::Impl {
  struct File {
    std::string url, sha256;
    std::int64_t size_bytes = 0, context_tokens = 0;
  };

  const State& state;
  const Accounts& accounts;
  const Quorls& quorls;
  Channels& channels;
  ModelFiles files;

  mutable std::mutex mu;
  // device -> its models, in order of ordering
  std::map<std::string, std::vector<Entry>, std::less<>> hosted;
  std::map<std::string, File, std::less<>> offered;  // model -> its download
  std::chrono::milliseconds order_wait = std::chrono::seconds(30);
  std::map<std::string, json, std::less<>> specs;            // device -> fleet entry over default
  std::map<std::string, std::string, std::less<>> approval;  // device -> review state
  std::map<std::string, int, std::less<>> retests;

  const QuorlInfo* quorl_of(const std::vector<QuorlInfo>& own, std::string_view id) const {
    for (const auto& q : own) {
      if (q.id == id) return &q;
    }
    return nullptr;
  }

  // The device's last "models" report, with its place in the log.
  std::pair<json, std::size_t> last_report(const std::string& device) const {
    const auto frame = channels.last_event(device, "models", 0);
    if (!frame) return {nullptr, 0};
    json report = json::parse(frame->payload, nullptr, false);
    if (!report.is_object()) return {nullptr, 0};
    return {std::move(report), frame->index};
  }

  // An entry as the machine shows it.
  static json shown(const Entry& e, const std::pair<json, std::size_t>& report) {
    json out = {{"name", e.model},
                {"state", e.state},
                {"done_bytes", nullptr},
                {"total_bytes", nullptr},
                {"detail", nullptr}};
    if (!e.live || report.first.is_null() || report.second < e.since) return out;
    const json install = reported_install(report.first, e.model);
    if (install.is_null()) return out;
    out["state"] = install["state"];
    out["done_bytes"] = number_or_null(install, "done_bytes");
    out["total_bytes"] = number_or_null(install, "total_bytes");
    if (const auto d = install.find("detail"); d != install.end() && d->is_string()) {
      out["detail"] = *d;
    }
    return out;
  }

  // The device's entries as shown (under the lock).
  json shown_of(const std::string& device, const std::pair<json, std::size_t>& report) const {
    json list = json::array();
    if (auto it = hosted.find(device); it != hosted.end()) {
      for (const auto& e : it->second) list.push_back(shown(e, report));
    }
    return list;
  }

  json machine(const std::string& device) const {
    const auto report = last_report(device);
    bool can_host = true;
    if (report.first.is_object()) can_host = report.first.value("runtime", json()) == true;
    return {{"device_id", device},
            {"name", quorls.device_name(device)},
            {"online", true},
            {"can_host", can_host},
            {"vram_total_mb", nullptr},
            {"disk_free_mb", nullptr},
            {"hosting", shown_of(device, report)}};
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
      for (const auto& entry : shown_of(d, last_report(d))) {
        if (entry["state"] != "ready") continue;
        const std::string model = entry["name"];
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
    std::unique_lock lock(mu);
    if (const auto file = offered.find(model); file != offered.end()) {
      const File ordered = file->second;
      lock.unlock();
      return order_from_agent(device, model, install ? &ordered : nullptr);
    }
    auto& list = hosted[device];
    auto it = find_entry(list, model);
    if (!install) {
      if (it != list.end()) list.erase(it);
      return Response{204, {}};
    }
    if (it != list.end()) return reply_error(409, "taken", "the model is on that computer already");
    if (list.size() >= kModelsPerMachine) {
      return reply_error(409, "too_many", "a computer serves four models at most");
    }
    list.push_back({model, "downloading"});
    return reply(200, {{"state", "downloading"}});
  }

  static std::vector<Entry>::iterator find_entry(std::vector<Entry>& list, std::string_view model) {
    return std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.model == model; });
  }

  // Pushes the order (an install of `file`, or a removal without one) and
  // answers with the agent's result. Runs off the I/O threads: it waits.
  Response order_from_agent(const std::string& device, const std::string& model, const File* file) {
    if (!channels.connected(device)) {
      return reply_error(409, "offline", "the computer is not connected");
    }
    const std::string id = "mo-" + base::random_hex(8);
    json order = {{"name", model}};
    if (file) {
      order["url"] = file->url;
      order["sha256"] = file->sha256;
      order["size_bytes"] = file->size_bytes;
      order["context_tokens"] = file->context_tokens;
    }
    const std::size_t since = channels.frame_count(device);
    const json payload = {{"id", id}, {"order", order}};
    if (!channels.push(device, file ? "model_install" : "model_remove", payload.dump(), {})) {
      return reply_error(409, "offline", "the computer is not connected");
    }
    json result;
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(mu);
      wait = order_wait;
    }
    channels.wait(
        device,
        [&](const ChannelState& s) {
          for (std::size_t i = since; i < s.frames.size(); ++i) {
            const auto& f = s.frames[i];
            if (!f.problem.empty() || f.event != "model_result") continue;
            json r = json::parse(f.payload, nullptr, false);
            if (r.is_object() && r.value("id", json()) == id) {
              result = std::move(r);
              return true;
            }
          }
          return false;
        },
        wait);
    if (result.is_null()) return reply_error(504, "timeout", "the computer did not answer");
    const json error = result.value("error", json());
    const bool ok = result.value("ok", json()) == true;
    std::lock_guard lock(mu);
    auto& list = hosted[device];
    auto it = find_entry(list, model);
    // A model the agent does not hold is gone all the same.
    if (!ok && !(file == nullptr && error == "not_found")) {
      const std::string code = refusal_code(error.is_string() ? error.get<std::string>() : "");
      return reply_error(409, code, "the computer did not take the order");
    }
    if (!file) {
      if (it != list.end()) list.erase(it);
      return Response{204, {}};
    }
    // The agent changes nothing for a model it holds that has not failed, and
    // so sends no new report: the earlier ones still tell.
    std::size_t from = since;
    if (it != list.end() && it->live && shown(*it, last_report(device))["state"] != "failed") {
      from = it->since;
    }
    if (it == list.end()) it = list.insert(list.end(), Entry{model, "downloading"});
    *it = Entry{model, "downloading", true, from};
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

Hosting::Hosting(const State& state, const Accounts& accounts, const Quorls& quorls,
                 Channels& channels)
    : impl_(std::make_unique<Impl>(state, accounts, quorls, channels)) {}
Hosting::~Hosting() = default;

void Hosting::set_state(std::string_view device_id, std::string_view model, std::string state) {
  std::lock_guard lock(impl_->mu);
  auto& list = impl_->hosted[std::string(device_id)];
  auto it = Impl::find_entry(list, model);
  if (state.empty()) {
    if (it != list.end()) list.erase(it);
  } else if (it != list.end()) {
    *it = Entry{std::string(model), std::move(state)};
  } else {
    list.push_back({std::string(model), std::move(state)});
  }
}

std::optional<std::string> Hosting::state(std::string_view device_id,
                                          std::string_view model) const {
  const std::string device(device_id);
  const auto report = impl_->last_report(device);
  std::lock_guard lock(impl_->mu);
  for (const auto& entry : impl_->shown_of(device, report)) {
    if (entry["name"] == model) return entry["state"].get<std::string>();
  }
  return std::nullopt;
}

base::Result<Hosting::Offered> Hosting::offer_file(std::string_view model, const std::string& path,
                                                   std::int64_t context_tokens,
                                                   std::optional<std::uint64_t> hold_after) {
  if (!in_catalogue(model)) return base::fail("the catalogue has no model " + std::string(model));
  auto served = impl_->files.serve(std::string(model), path, hold_after);
  if (!served) return base::fail(served.error());
  std::lock_guard lock(impl_->mu);
  impl_->offered[std::string(model)] =
      Impl::File{served->url, served->sha256, served->size_bytes, context_tokens};
  return Offered{served->url, served->sha256, impl_->files.ca_file(), served->size_bytes};
}

void Hosting::release_files() { impl_->files.release(); }

void Hosting::set_order_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(impl_->mu);
  impl_->order_wait = wait;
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
  router.add_pattern_waiting("PUT", "/api/v1/quorls/*/devices/*/models/*",
                             owned([](I& i, A a, R q) { return i.order(a, q, true); }));
  router.add_pattern_waiting("DELETE", "/api/v1/quorls/*/devices/*/models/*",
                             owned([](I& i, A a, R q) { return i.order(a, q, false); }));
  router.add("GET", "/api/v1/fleet", owned([](I& i, A a, R q) { return i.fleet(a, q); }));
  router.add_pattern("POST", "/api/v1/devices/*/retest",
                     owned([](I& i, A a, R q) { return i.retest(a, q); }));
  router.add_prefix("POST", "/standin/model_files/", [&hosting](const Request& q) {
    const json body = json::parse(q.body, nullptr, false);
    const auto path = body.is_object() ? body.find("path") : body.end();
    if (path == body.end() || !path->is_string()) {
      return reply_error(422, "invalid", "the body names no file");
    }
    const json tokens = body.value("context_tokens", json(0));
    const json hold = body.value("hold_after", json());
    if (!tokens.is_number_integer() || !(hold.is_null() || hold.is_number_unsigned())) {
      return reply_error(422, "invalid", "context_tokens and hold_after are whole numbers");
    }
    std::optional<std::uint64_t> hold_after;
    if (!hold.is_null()) hold_after = hold.get<std::uint64_t>();
    if (!in_catalogue(q.rest)) return reply_not_found();
    auto offered = hosting.offer_file(q.rest, path->get<std::string>(), tokens.get<std::int64_t>(),
                                      hold_after);
    if (!offered) return reply_error(422, "invalid", offered.error().message());
    return reply(200, {{"url", offered->url},
                       {"sha256", offered->sha256},
                       {"size_bytes", offered->size_bytes},
                       {"ca_file", offered->ca_file}});
  });
  router.add("POST", "/standin/model_files_release", [&hosting](const Request&) {
    hosting.release_files();
    return reply(200, json::object());
  });
}

}  // namespace tarnwick::testing::standin
