#include "testing/standin/reports.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing::standin {

namespace {

using nlohmann::json;

struct Envelope {
  std::string project;
  std::string auth;
  std::string content_type;
  std::string body;
  bool valid = false;
};

struct Store {
  std::mutex mu;
  std::vector<Envelope> envelopes;
};

json parse(std::string_view text) { return json::parse(text, nullptr, false); }

// The event id of an envelope whose header, item header and item all read
// and whose item is exactly as long as its header says; nullopt otherwise.
std::optional<std::string> check(const std::string& body) {
  const auto first = body.find('\n');
  if (first == std::string::npos) return std::nullopt;
  const auto second = body.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  json header = parse(std::string_view(body).substr(0, first));
  json item = parse(std::string_view(body).substr(first + 1, second - first - 1));
  if (!header.is_object() || !header.contains("event_id") || !header["event_id"].is_string()) {
    return std::nullopt;
  }
  if (!item.is_object() || item.value("type", json()) != "event" || !item.contains("length") ||
      !item["length"].is_number_unsigned()) {
    return std::nullopt;
  }
  const std::size_t length = item["length"].get<std::size_t>();
  std::string_view payload = std::string_view(body).substr(second + 1);
  // The item may be followed by one line feed, nothing else.
  if (payload.size() != length && !(payload.size() == length + 1 && payload.back() == '\n')) {
    return std::nullopt;
  }
  json event = parse(payload.substr(0, length));
  if (!event.is_object() || event.value("event_id", json()) != header["event_id"]) {
    return std::nullopt;
  }
  return header["event_id"].get<std::string>();
}

}  // namespace

void add_report_routes(Router& router) {
  auto store = std::make_shared<Store>();
  router.add_prefix("POST", "/api/", [store](const Request& q) {
    constexpr std::string_view kTail = "/envelope/";
    if (!q.rest.ends_with(kTail) || q.rest.size() == kTail.size()) return reply_not_found();
    Envelope e{q.rest.substr(0, q.rest.size() - kTail.size()), q.header("X-Sentry-Auth"),
               q.header("Content-Type"), q.body};
    auto id = check(q.body);
    e.valid = id.has_value();
    {
      std::lock_guard lock(store->mu);
      store->envelopes.push_back(std::move(e));
    }
    if (!id) return reply_error(400, "invalid", "the envelope does not read");
    return reply(200, {{"id", *id}});
  });
  router.add("GET", "/standin/reports", [store](const Request&) {
    json list = json::array();
    std::lock_guard lock(store->mu);
    for (const auto& e : store->envelopes) {
      list.push_back({{"project", e.project},
                      {"auth", e.auth},
                      {"content_type", e.content_type},
                      {"body", e.body},
                      {"valid", e.valid}});
    }
    return reply(200, list);
  });
}

}  // namespace tarnwick::testing::standin
