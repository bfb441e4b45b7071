#include "testing/standin/public.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/body.hpp"
#include "testing/standin/quorls.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

namespace {

constexpr std::uint32_t kSlowMs = 40;
constexpr std::size_t kHugeEvent = 3u << 19;  // 1.5 MiB

std::string now_text() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `key` in a form-encoded query; "" when absent.
std::string form_value(std::string_view query, std::string_view key) {
  for (std::size_t pos = 0; pos <= query.size();) {
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, end - pos);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      std::string out;
      const std::string_view v = pair.substr(key.size() + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() + 0 && hex_value(v[i + 1]) >= 0 &&
                   hex_value(v[i + 2]) >= 0) {
          out += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    pos = end + 1;
  }
  return {};
}

json optional_json(const auto& v) { return v ? json(*v) : json(); }

json quorl_json(const PublicQuorlInfo& q) {
  return {{"id", q.id},
          {"name", q.name},
          {"description", optional_json(q.description)},
          {"paid", q.paid},
          {"computers", optional_json(q.computers)},
          {"phones", optional_json(q.phones)},
          {"open_chat", optional_json(q.open_chat)},
          {"chat_price", optional_json(q.chat_price)}};
}

// The words of the last message's content, each with the space after it.
std::vector<std::string> words_of(const json& body) {
  std::string text = "Hello from the stand-in.";
  if (auto it = body.find("messages"); it != body.end() && it->is_array() && !it->empty()) {
    const json& last = it->back();
    if (last.is_object() && last.contains("content") && last["content"].is_string()) {
      text = last["content"].get<std::string>();
    }
  }
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (out.empty()) out.push_back("(nothing)");
  return out;
}

// The answer stream of a model, shaped by its name.
Streamed model_stream(std::string_view model, const json& body) {
  Streamed s;
  const bool odd = model.find("odd") != std::string_view::npos;
  const std::uint32_t delay = model.find("slow") != std::string_view::npos ? kSlowMs : 0;
  if (model.find("huge") != std::string_view::npos) {
    s.pieces.push_back({chat_event(std::string(kHugeEvent, 'x'))});
  }
  const auto words = words_of(body);
  const char* ends[] = {"\r\n", "\n", "\r\r\n"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string ev = chat_event(words[i]);
    if (odd) {
      ev.resize(ev.size() - 2);
      ev = ": a comment\nevent: delta\r\n" + ev + ends[i % 3] + ends[(i + 1) % 3] +
           "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}\rdata: joined\n";
    }
    s.pieces.push_back({std::move(ev), delay});
    if (i == 0 && model.find("stall") != std::string_view::npos) {
      s.end = Streamed::End::stall;
      return s;
    }
  }
  if (model.find("break") != std::string_view::npos) {
    s.end = Streamed::End::cut;
    return s;
  }
  s.pieces.push_back({"data: [DONE]\n\n", delay});
  return s;
}

}  // namespace

std::string chat_event(std::string_view content) {
  return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

struct Publics::Impl {
  const Accounts& accounts;
  const Quorls& quorls;

  mutable std::mutex mu;
  std::vector<PublicQuorlInfo> list;
  struct Member {
    std::string device_id;
    std::string quorl_id;
    std::string joined_at;
    std::string state;
  };
  std::vector<Member> members;
  std::deque<Streamed> scripted;
  std::map<std::string, std::uint32_t, std::less<>> public_used;  // account/quorl -> count
  bool free_enabled = true;
  std::int64_t free_limit = kFreeDailyLimit;
  std::map<std::string, std::int64_t, std::less<>> free_used;

  Impl(const Accounts& a, const Quorls& q) : accounts(a), quorls(q) {
    list.push_back({.id = "open-lab",
                    .name = "Open Lab",
                    .description = "Free chat on the lab's computers",
                    .computers = 3,
                    .phones = 0,
                    .open_chat = true,
                    .chat_price = 0,
                    .models = {"standin-echo", "standin-slow"},
                    .daily_limit = 50});
    list.push_back({.id = "paid-llamas",
                    .name = "Paid Llamas",
                    .paid = true,
                    .computers = 1,
                    .open_chat = true,
                    .chat_price = 250,
                    .models = {"standin-echo"}});
  }

  const PublicQuorlInfo* find(std::string_view id) const {
    for (const auto& q : list) {
      if (q.id == id) return &q;
    }
    return nullptr;
  }

  json memberships(const std::string& account) const {
    json out = json::array();
    for (const auto& m : members) {
      if (quorls.owner_of(m.device_id) != account) continue;
      const PublicQuorlInfo* q = find(m.quorl_id);
      if (q == nullptr) continue;
      out.push_back({{"device_id", m.device_id},
                     {"quorl", quorl_json(*q)},
                     {"joined_at", m.joined_at},
                     {"state", m.state}});
    }
    return {{"memberships", out}};
  }

  Response search(const std::string&, const Request& q) const {
    const std::string want = base::ascii_lower(form_value(q.query, "q"));
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& p : list) {
      if (base::ascii_lower(p.name).find(want) != std::string::npos) out.push_back(quorl_json(p));
    }
    return reply(200, {{"quorls", out}});
  }

  Response offer(const std::string& account, const Request& q) const {
    std::lock_guard lock(mu);
    const PublicQuorlInfo* p = find(q.rest);
    if (p == nullptr) return reply_not_found();
    json models = json::array();
    for (const auto& m : p->models) models.push_back({{"name", m}});
    const auto used = public_used.find(account + "/" + p->id);
    return reply(200, {{"models", models},
                       {"allowance",
                        {{"daily_limit", optional_json(p->daily_limit)},
                         {"used_today", used == public_used.end() ? 0u : used->second},
                         {"price", p->chat_price.value_or(0)}}}});
  }

  Response member(const std::string& account, const Request& q, bool attach) {
    const std::size_t slash = q.rest.find('/');
    const std::string quorl_id = q.rest.substr(0, slash);
    const std::string device_id = q.rest.substr(slash + 1);
    if (attach) {
      json body = parse_object(q.body);
      if (body.is_null() || body.value("terms", json()) != "free") {
        return reply_error(422, "invalid", "terms must be \"free\"");
      }
    }
    std::lock_guard lock(mu);
    if (find(quorl_id) == nullptr || quorls.owner_of(device_id) != account) {
      return reply_not_found();
    }
    std::erase_if(members, [&](const Member& m) { return m.device_id == device_id; });
    if (attach) members.push_back({device_id, quorl_id, now_text(), "pending"});
    return reply(200, memberships(account));
  }

  Response completions(const std::string& account, const Request& q, bool public_quorl) {
    json body = parse_object(q.body);
    if (body.is_null() || !body.contains("model") || !body["model"].is_string() ||
        !body.contains("messages") || !body["messages"].is_array()) {
      return reply_error(422, "invalid", "model and messages are needed");
    }
    const std::string model = body["model"].get<std::string>();
    std::lock_guard lock(mu);
    if (public_quorl) {
      const PublicQuorlInfo* p = find(q.rest);
      if (p == nullptr || p->open_chat == false) return reply_not_found();
      if (std::find(p->models.begin(), p->models.end(), model) == p->models.end()) {
        return reply_error(404, "no_model", "no computer of the quorl serves that model");
      }
      const std::uint64_t price = p->chat_price.value_or(0);
      const json offered = body.value("accept_price", json(0));
      if (price > 0 && (!offered.is_number_unsigned() || offered.get<std::uint64_t>() != price)) {
        return reply_error(402, "price_not_accepted", "the price was not accepted");
      }
      auto& used = public_used[account + "/" + p->id];
      if (p->daily_limit && used >= *p->daily_limit) {
        return reply_error(429, "daily_limit", "today's messages are used");
      }
      ++used;
    } else {
      const auto own = quorls.of_account(account);
      if (std::none_of(own.begin(), own.end(),
                       [&](const QuorlInfo& i) { return i.id == q.rest; })) {
        return reply_not_found();
      }
    }
    Response out{200, {}};
    if (!scripted.empty()) {
      out.stream = std::make_shared<const Streamed>(std::move(scripted.front()));
      scripted.pop_front();
    } else {
      out.stream = std::make_shared<const Streamed>(model_stream(model, body));
    }
    return out;
  }

  Response free_status(const std::string& account, const Request&) const {
    std::lock_guard lock(mu);
    const auto used = free_used.find(account);
    return reply(200, {{"enabled", free_enabled},
                       {"model", free_enabled ? json("standin-free") : json()},
                       {"daily_limit", free_limit},
                       {"used_today", used == free_used.end() ? 0 : used->second}});
  }

  Response free_message(const std::string& account, const Request& q) {
    json body = parse_object(q.body);
    if (body.is_null() || !body.contains("messages") || !body["messages"].is_array() ||
        body["messages"].empty()) {
      return reply_error(422, "invalid", "messages are needed");
    }
    std::lock_guard lock(mu);
    if (!free_enabled) return reply_error(503, "chat_unavailable", "the free chat is off");
    auto& used = free_used[account];
    if (used >= free_limit) return reply_error(429, "daily_limit", "today's messages are used");
    ++used;
    std::string said;
    for (const auto& w : words_of(body)) said += w;
    return reply(200, {{"message", {{"role", "assistant"}, {"content", "You said: " + said}}},
                       {"used_today", used},
                       {"daily_limit", free_limit}});
  }
};

Publics::Publics(const Accounts& accounts, const Quorls& quorls)
    : impl_(std::make_unique<Impl>(accounts, quorls)) {}
Publics::~Publics() = default;

void Publics::add(PublicQuorlInfo quorl) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->list, [&](const PublicQuorlInfo& q) { return q.id == quorl.id; });
  impl_->list.push_back(std::move(quorl));
}

void Publics::script_stream(Streamed stream) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted.push_back(std::move(stream));
}

void Publics::set_free_chat(bool enabled, std::int64_t daily_limit) {
  std::lock_guard lock(impl_->mu);
  impl_->free_enabled = enabled;
  impl_->free_limit = daily_limit;
}

std::int64_t Publics::free_used(std::string_view account_id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->free_used.find(account_id);
  return it == impl_->free_used.end() ? 0 : it->second;
}

void add_public_routes(Router& router, Publics& publics) {
  Publics::Impl* s = publics.impl_.get();
  auto owned = [s](auto fn) -> Handler {
    return owner_route(s->accounts, [s, fn](const std::string& account, const Request& q) {
      return fn(*s, account, q);
    });
  };
  router.add("GET", "/api/v1/public_quorls",
             owned([](Publics::Impl& i, const std::string& a, const Request& q) {
               return i.search(a, q);
             }));
  router.add_pattern("GET", "/api/v1/public_quorls/*/models",
                     owned([](Publics::Impl& i, const std::string& a, const Request& q) {
                       return i.offer(a, q);
                     }));
  router.add_pattern("PUT", "/api/v1/public_quorls/*/members/*",
                     owned([](Publics::Impl& i, const std::string& a, const Request& q) {
                       return i.member(a, q, true);
                     }));
  router.add_pattern("DELETE", "/api/v1/public_quorls/*/members/*",
                     owned([](Publics::Impl& i, const std::string& a, const Request& q) {
                       return i.member(a, q, false);
                     }));
  router.add("GET", "/api/v1/quorl_memberships",
             owned([](Publics::Impl& i, const std::string& a, const Request&) {
               std::lock_guard lock(i.mu);
               return reply(200, i.memberships(a));
             }));
  router.add_pattern("POST", "/api/v1/quorls/*/chat/completions",
                     owned([](Publics::Impl& i, const std::string& a, const Request& q) {
                       return i.completions(a, q, false);
                     }));
  router.add_pattern("POST", "/api/v1/public_quorls/*/chat/completions",
                     owned([](Publics::Impl& i, const std::string& a, const Request& q) {
                       return i.completions(a, q, true);
                     }));
  router.add("GET", "/api/v1/chat",
             owned([](Publics::Impl& i, const std::string& a, const Request& q) {
               return i.free_status(a, q);
             }));
  router.add("POST", "/api/v1/chat/messages",
             owned([](Publics::Impl& i, const std::string& a, const Request& q) {
               return i.free_message(a, q);
             }));
}

}  // namespace tarnwick::testing::standin
