#include "testing/standin/hooks.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "testing/standin/body.hpp"
#include "testing/standin/channel.hpp"
#include "testing/standin/router.hpp"
#include "testing/standin/server.hpp"
#include "testing/standin/state.hpp"

namespace tarnwick::testing::standin {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxWaitMs = 10 * 60 * 1000;

struct ScriptOrder {
  std::string method;
  std::string path;
  Scripted reply;
};

// Reads the body of POST /standin/script; the problem's text when it is wrong.
std::expected<ScriptOrder, std::string> read_script(const std::string& text) {
  json body = parse_object(text);
  if (body.is_null()) return std::unexpected("the body is not a JSON object");
  std::string problem;
  ScriptOrder order;
  order.method = required_text(body, "method", &problem);
  if (problem.empty()) order.path = required_text(body, "path", &problem);
  if (problem.empty() && !order.path.starts_with('/')) problem = "path does not start with /";
  if (problem.empty() && order.path.starts_with(kHookPrefix)) {
    problem = "paths under /standin/ cannot be scripted";
  }
  Scripted& canned = order.reply;
  if (problem.empty()) {
    canned.status = static_cast<int>(optional_count(body, "status", 200, 599, &problem));
    if (problem.empty() && canned.status < 200) problem = "status is not from 200 to 599";
  }
  if (problem.empty()) {
    auto it = body.find("body");
    if (it != body.end() && it->is_string()) {
      canned.body = it->get<std::string>();
    } else if (it != body.end() && !it->is_null()) {
      canned.body = it->dump();
    }
    canned.delay_ms =
        static_cast<std::uint32_t>(optional_count(body, "delay_ms", 0, kMaxWaitMs, &problem));
  }
  if (problem.empty()) canned.drop = optional_flag(body, "drop", false, &problem);
  if (problem.empty() && body.contains("cut_after") && !body["cut_after"].is_null()) {
    canned.cut_after = optional_count(body, "cut_after", 0, Server::kBodyLimit, &problem);
  }
  if (problem.empty()) {
    canned.times = static_cast<std::uint32_t>(
        optional_count(body, "times", 0, std::numeric_limits<std::uint32_t>::max(), &problem));
  }
  if (!problem.empty()) return std::unexpected(problem);
  return order;
}

// Reads the body of POST /standin/replies.
std::expected<ReplyScript, std::string> read_reply_script(const std::string& text) {
  json body = parse_object(text);
  if (body.is_null()) return std::unexpected("the body is not a JSON object");
  std::string problem;
  ReplyScript s;
  s.event = required_text(body, "event", &problem);
  if (problem.empty()) s.topic = optional_text(body, "topic", &problem);
  if (problem.empty()) s.device_id = optional_text(body, "device_id", &problem);
  if (problem.empty() && body.contains("payload")) s.payload = optional_json(body, "payload", "");
  if (problem.empty()) {
    s.delay_ms =
        static_cast<std::uint32_t>(optional_count(body, "delay_ms", 0, kMaxWaitMs, &problem));
  }
  if (problem.empty()) s.never = optional_flag(body, "never", false, &problem);
  if (problem.empty()) {
    s.times = static_cast<std::uint32_t>(
        optional_count(body, "times", 0, std::numeric_limits<std::uint32_t>::max(), &problem));
  }
  if (!problem.empty()) return std::unexpected(problem);
  return s;
}

json frame_json(const ChannelFrame& f) {
  json out = {{"index", f.index},   {"connection", f.connection}, {"text", f.text},
              {"binary", f.binary}, {"problem", f.problem},       {"topic", f.topic},
              {"event", f.event},   {"join_ref", nullptr},        {"ref", nullptr},
              {"payload", nullptr}};
  if (f.join_ref) out["join_ref"] = *f.join_ref;
  if (f.ref) out["ref"] = *f.ref;
  if (f.problem.empty()) out["payload"] = json::parse(f.payload, nullptr, false);
  return out;
}

json channel_json(const ChannelState& state) {
  json frames = json::array();
  for (const auto& f : state.frames) frames.push_back(frame_json(f));
  return {{"joined", state.joined},
          {"connections", state.connections},
          {"joins", state.joins},
          {"frames", frames}};
}

Response done_reply() { return reply(200, json::object()); }

Response status_reply(const base::Status& done) {
  if (done) return done_reply();
  return reply_error(409, "refused", done.error().message());
}

// Splits "ID/action" of a device hook's path.
std::pair<std::string, std::string> device_action(const std::string& rest) {
  auto slash = rest.find('/');
  if (slash == std::string::npos) return {rest, ""};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

struct Hooks {
  State& state;
  Channels& channels;
  Server& server;

  Response list_devices() const {
    json list = json::array();
    for (const auto& d : state.devices()) {
      list.push_back({{"id", d.id},
                      {"name", d.name},
                      {"platform", d.platform},
                      {"hardware_id", d.hardware_id},
                      {"connected", channels.connected(d.id)}});
    }
    return reply(200, list);
  }

  Response list_requests() const {
    json list = json::array();
    for (const auto& r : server.requests()) {
      list.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    }
    return reply(200, list);
  }

  Response add_script(const Request& q) const {
    auto order = read_script(q.body);
    if (!order) return reply_error(422, "invalid", order.error());
    server.script(std::move(order->method), std::move(order->path), std::move(order->reply));
    return done_reply();
  }

  Response device_get(const Request& q) const {
    auto [id, action] = device_action(q.rest);
    if (action != "channel" || !state.known(id)) return reply_not_found();
    return reply(200, channel_json(channels.state(id)));
  }

  Response device_post(const Request& q) const {
    auto [id, action] = device_action(q.rest);
    if (!state.known(id)) return reply_not_found();
    json body = q.body.empty() ? json::object() : parse_object(q.body);
    if (body.is_null()) return reply_error(422, "invalid", "the body is not a JSON object");
    std::string problem;
    if (action == "push") {
      std::string event = required_text(body, "event", &problem);
      std::string topic;
      if (problem.empty()) topic = optional_text(body, "topic", &problem);
      if (!problem.empty()) return reply_error(422, "invalid", problem);
      return status_reply(channels.push(id, event, optional_json(body, "payload", "{}"), topic));
    }
    if (action == "send") {
      std::string text = required_text(body, "text", &problem);
      bool binary = problem.empty() && optional_flag(body, "binary", false, &problem);
      if (!problem.empty()) return reply_error(422, "invalid", problem);
      return status_reply(channels.send_raw(id, std::move(text), binary));
    }
    if (action == "drop") return status_reply(channels.drop(id));
    if (action == "close") {
      auto code = optional_count(body, "code", 1000, 4999, &problem);
      std::string reason;
      if (problem.empty()) reason = optional_text(body, "reason", &problem);
      if (!problem.empty()) return reply_error(422, "invalid", problem);
      auto done = channels.close(id, static_cast<std::uint16_t>(code), reason);
      if (!done) return reply_error(422, "invalid", done.error().message());
      return done_reply();
    }
    return reply_not_found();
  }

  Response add_reply_script(const Request& q) const {
    auto script = read_reply_script(q.body);
    if (!script) return reply_error(422, "invalid", script.error());
    if (auto added = channels.script_reply(std::move(*script)); !added) {
      return reply_error(422, "invalid", added.error().message());
    }
    return done_reply();
  }

  // Blocks until the device's channel reaches the state asked for.
  Response wait(const Request& q) const {
    json body = parse_object(q.body);
    if (body.is_null()) return reply_error(422, "invalid", "the body is not a JSON object");
    std::string problem;
    std::string id = required_text(body, "device_id", &problem);
    std::string until;
    if (problem.empty()) until = required_text(body, "until", &problem);
    std::uint64_t count = 0, from = 0, timeout = 0;
    std::string event, topic;
    if (problem.empty()) count = optional_count(body, "count", 1, 1u << 30, &problem);
    if (problem.empty()) from = optional_count(body, "from", 0, 1u << 30, &problem);
    if (problem.empty()) timeout = optional_count(body, "timeout_ms", 10000, kMaxWaitMs, &problem);
    if (problem.empty()) event = optional_text(body, "event", &problem);
    if (problem.empty()) topic = optional_text(body, "topic", &problem);
    if (problem.empty() && until == "event" && event.empty()) problem = "event is missing";
    std::function<bool(const ChannelState&)> test;
    std::optional<ChannelFrame> found;
    if (until == "joined") {
      test = [](const ChannelState& s) { return s.joined; };
    } else if (until == "left") {
      test = [](const ChannelState& s) { return !s.joined; };
    } else if (until == "connections") {
      test = [count](const ChannelState& s) { return s.connections >= count; };
    } else if (until == "joins") {
      test = [count](const ChannelState& s) { return s.joins >= count; };
    } else if (until == "frames") {
      test = [count](const ChannelState& s) { return s.frames.size() >= count; };
    } else if (until == "event") {
      test = [&](const ChannelState& s) {
        const ChannelFrame* f = find_event(s, event, from, topic);
        if (f) found = *f;
        return f != nullptr;
      };
    } else if (problem.empty()) {
      problem = "until is not one of joined, left, connections, joins, frames, event";
    }
    if (!problem.empty()) return reply_error(422, "invalid", problem);
    if (!channels.wait(id, test, std::chrono::milliseconds(timeout))) {
      return reply_error(408, "timeout", "the device's channel did not get there in time");
    }
    if (found) return reply(200, frame_json(*found));
    ChannelState s = channels.state(id);
    return reply(200, {{"joined", s.joined},
                       {"connections", s.connections},
                       {"joins", s.joins},
                       {"frames", s.frames.size()}});
  }
};

}  // namespace

void add_hook_routes(Router& router, State& state, Channels& channels, Server& server) {
  auto h = std::make_shared<Hooks>(state, channels, server);
  router.add("POST", "/standin/enrollment_codes", [h](const Request&) {
    return reply(200, {{"code", h->state.issue_code()}});
  });
  router.add("GET", "/standin/devices", [h](const Request&) { return h->list_devices(); });
  router.add("GET", "/standin/requests", [h](const Request&) { return h->list_requests(); });
  router.add("POST", "/standin/script", [h](const Request& q) { return h->add_script(q); });
  router.add("DELETE", "/standin/script", [h](const Request&) {
    h->server.clear_scripts();
    return done_reply();
  });
  // The device WebSocket's hooks: /standin/devices/ID/{channel,push,send,drop,close}.
  router.add_prefix("GET", "/standin/devices/", [h](const Request& q) { return h->device_get(q); });
  router.add_prefix("POST", "/standin/devices/",
                    [h](const Request& q) { return h->device_post(q); });
  router.add("POST", "/standin/replies", [h](const Request& q) { return h->add_reply_script(q); });
  router.add("DELETE", "/standin/replies", [h](const Request&) {
    h->channels.clear_reply_scripts();
    return done_reply();
  });
  router.add_waiting("POST", "/standin/wait", [h](const Request& q) { return h->wait(q); });
}

}  // namespace tarnwick::testing::standin
