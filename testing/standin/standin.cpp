#include "testing/standin/standin.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/files.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/channel.hpp"
#include "testing/standin/reports.hpp"
#include "testing/standin/router.hpp"
#include "testing/standin/server.hpp"
#include "testing/standin/upgrade.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

namespace {

// Codes leave out 0/O and 1/I so a person can read one aloud.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kCodeAlphabet.size() == 32);
constexpr std::string_view kTokenPrefix = "twd_";
constexpr std::size_t kMaxFailures = 5;
constexpr auto kFailureWindow = std::chrono::seconds(60);

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

std::string new_code() {
  std::array<unsigned char, 12> raw;
  randombytes_buf(raw.data(), raw.size());
  std::string code = "TW";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i % 4 == 0) code += '-';
    code += kCodeAlphabet[raw[i] % kCodeAlphabet.size()];
  }
  return code;
}

std::string new_token() {
  std::array<unsigned char, 32> raw;
  randombytes_buf(raw.data(), raw.size());
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_ENCODED_LEN(raw.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), kVariant);
  text.resize(text.size() - 1);  // the terminating NUL
  return std::string(kTokenPrefix) + text;
}

json parse_object(const std::string& body) {
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : json();
}

// A required, non-empty text field; "" with `problem` set otherwise.
std::string required_text(const json& body, const char* key, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    *problem = fmt::format("{} is missing", key);
  } else if (!it->is_string()) {
    *problem = fmt::format("{} is not text", key);
  } else if (it->get_ref<const std::string&>().empty()) {
    *problem = fmt::format("{} is empty", key);
  } else {
    return it->get<std::string>();
  }
  return {};
}

// An optional text field: absent or null gives "".
std::string optional_text(const json& body, const char* key, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) {
    *problem = fmt::format("{} is not text", key);
    return {};
  }
  return it->get<std::string>();
}

// A whole number in [0, max]; `fallback` when absent or null.
std::uint64_t optional_count(const json& body, const char* key, std::uint64_t fallback,
                             std::uint64_t max, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
    *problem = fmt::format("{} is not a whole number from 0 to {}", key, max);
    return fallback;
  }
  return it->get<std::uint64_t>();
}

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
        static_cast<std::uint32_t>(optional_count(body, "delay_ms", 0, 10 * 60 * 1000, &problem));
  }
  if (problem.empty()) {
    auto it = body.find("drop");
    if (it != body.end() && !it->is_null()) {
      if (it->is_boolean()) {
        canned.drop = it->get<bool>();
      } else {
        problem = "drop is not true or false";
      }
    }
  }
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

// An optional flag: absent or null gives `fallback`.
bool optional_flag(const json& body, const char* key, bool fallback, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) {
    *problem = fmt::format("{} is not true or false", key);
    return fallback;
  }
  return it->get<bool>();
}

// A JSON value given in a hook's body, as compact text; `fallback` when absent.
std::string optional_json(const json& body, const char* key, std::string fallback) {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

constexpr std::uint64_t kMaxWaitMs = 10 * 60 * 1000;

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

Response status_reply(const base::Status& done) {
  if (done) return reply(200, json::object());
  return reply_error(409, "refused", done.error().message());
}

struct Keys {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::string public_hex;
};

Keys make_keys() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  Keys k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  k.public_hex.resize(k.public_key.size() * 2 + 1);
  sodium_bin2hex(k.public_hex.data(), k.public_hex.size(), k.public_key.data(),
                 k.public_key.size());
  k.public_hex.pop_back();
  return k;
}

}  // namespace

base::Result<TlsOptions> TlsOptions::from_files(const std::string& certificate_file,
                                                const std::string& key_file) {
  auto certificate = base::read_file(certificate_file);
  if (!certificate) return base::fail(certificate.error());
  auto key = base::read_file(key_file);
  if (!key) return base::fail(key.error());
  return TlsOptions{std::move(*certificate), std::move(*key)};
}

struct Standin::Impl {
  Options options;
  Keys keys;

  mutable std::mutex mu;
  std::map<std::string, bool, std::less<>> codes;  // code -> used
  std::vector<Device> devices;
  std::map<std::string, std::deque<Clock::time_point>> failures;  // per peer address
  Accounts accounts;  // before the server, whose routes use it

  // Outlives the server, whose connections use it.
  Channels channels;
  Server server;

  explicit Impl(Options o)
      : options(std::move(o)),
        keys(make_keys()),
        channels(Channels::Config{
            .device_for_token = [this](std::string_view token) { return device_for(token); },
            .manifest_key = keys.public_hex,
            .heartbeat_sec = options.heartbeat_sec}),
        server(routes()) {
    if (!options.now) options.now = [] { return Clock::now(); };
    server.add_upgrade(std::string(kDeviceSocketPath), channels.handler());
  }

  ~Impl() {
    channels.halt();
    server.stop();
    sodium_memzero(keys.secret_key.data(), keys.secret_key.size());
  }

  // Every route of the stand-in.
  Router routes() {
    Router r;
    add_account_routes(r, accounts);
    add_report_routes(r);
    r.add("POST", "/api/v1/enrollment_codes/redeem",
          [this](const Request& q) { return redeem(q); });

    // Test hooks.
    r.add("POST", "/standin/enrollment_codes", [this](const Request&) {
      return reply(200, {{"code", issue_code()}});
    });
    r.add("GET", "/standin/devices", [this](const Request&) { return list_devices(); });
    r.add("GET", "/standin/requests", [this](const Request&) { return list_requests(); });
    r.add("POST", "/standin/script", [this](const Request& q) { return add_script(q); });
    r.add("DELETE", "/standin/script", [this](const Request&) {
      server.clear_scripts();
      return reply(200, json::object());
    });
    // The device WebSocket's hooks: /standin/devices/ID/{channel,push,send,drop,close}.
    r.add_prefix("GET", "/standin/devices/", [this](const Request& q) { return device_get(q); });
    r.add_prefix("POST", "/standin/devices/", [this](const Request& q) { return device_post(q); });
    r.add("POST", "/standin/replies", [this](const Request& q) { return add_reply_script(q); });
    r.add("DELETE", "/standin/replies", [this](const Request&) {
      channels.clear_reply_scripts();
      return reply(200, json::object());
    });
    r.add_waiting("POST", "/standin/wait", [this](const Request& q) { return wait(q); });
    return r;
  }

  std::optional<std::string> device_for(std::string_view token) {
    std::lock_guard lock(mu);
    for (const auto& d : devices) {
      if (d.token.size() == token.size() &&
          sodium_memcmp(d.token.data(), token.data(), token.size()) == 0) {
        return d.id;
      }
    }
    return std::nullopt;
  }

  bool known(std::string_view id) {
    std::lock_guard lock(mu);
    return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
  }

  // Splits "ID/action" of a device hook's path.
  static std::pair<std::string, std::string> device_action(const std::string& rest) {
    auto slash = rest.find('/');
    if (slash == std::string::npos) return {rest, ""};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
  }

  Response device_get(const Request& q) {
    auto [id, action] = device_action(q.rest);
    if (action != "channel" || !known(id)) return reply_not_found();
    return reply(200, channel_json(channels.state(id)));
  }

  Response device_post(const Request& q) {
    auto [id, action] = device_action(q.rest);
    if (!known(id)) return reply_not_found();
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
      return reply(200, json::object());
    }
    return reply_not_found();
  }

  Response add_reply_script(const Request& q) {
    auto script = read_reply_script(q.body);
    if (!script) return reply_error(422, "invalid", script.error());
    if (auto added = channels.script_reply(std::move(*script)); !added) {
      return reply_error(422, "invalid", added.error().message());
    }
    return reply(200, json::object());
  }

  // Blocks until the device's channel reaches the state asked for.
  Response wait(const Request& q) {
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
        for (std::size_t i = from; i < s.frames.size(); ++i) {
          const auto& f = s.frames[i];
          if (f.problem.empty() && f.event == event && (topic.empty() || f.topic == topic)) {
            found = f;
            return true;
          }
        }
        return false;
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

  std::string issue_code() {
    std::lock_guard lock(mu);
    std::string code;
    do {
      code = new_code();
    } while (codes.contains(code));
    codes.emplace(code, false);
    return code;
  }

  Response redeem(const Request& q) {
    std::lock_guard lock(mu);
    // Only wrong codes count: they are what a guesser produces.
    auto now = options.now();
    auto& tries = failures[q.peer];
    while (!tries.empty() && now - tries.front() >= kFailureWindow) tries.pop_front();
    if (tries.size() >= kMaxFailures) {
      auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(tries.front() + kFailureWindow - now);
      return reply(429, {{"error", "rate_limited"},
                         {"detail", "too many failed tries from this address"},
                         {"retry_ms", std::max<std::int64_t>(wait.count(), 1)}});
    }

    json body = parse_object(q.body);
    if (body.is_null()) return reply_error(422, "invalid", "the body is not a JSON object");
    std::string problem;
    Device device;
    std::string code = required_text(body, "code", &problem);
    if (problem.empty()) device.name = required_text(body, "name", &problem);
    if (problem.empty()) device.platform = optional_text(body, "platform", &problem);
    if (problem.empty()) device.hardware_id = optional_text(body, "hardware_id", &problem);
    if (!problem.empty()) return reply_error(422, "invalid", problem);

    auto it = codes.find(code);
    if (it == codes.end() || it->second) {
      tries.push_back(now);
      return reply_error(404, "not_found", "unknown, used or expired code");
    }
    it->second = true;
    device.id = "dev-" + random_hex(8);
    device.token = new_token();
    devices.push_back(device);
    return reply(200, {{"device", {{"id", device.id}, {"name", device.name}}},
                       {"device_token", device.token},
                       {"manifest_key", keys.public_hex}});
  }

  Response list_devices() {
    std::lock_guard lock(mu);
    json list = json::array();
    for (const auto& d : devices) {
      list.push_back({{"id", d.id},
                      {"name", d.name},
                      {"platform", d.platform},
                      {"hardware_id", d.hardware_id},
                      {"connected", channels.connected(d.id)}});
    }
    return reply(200, list);
  }

  Response list_requests() {
    json list = json::array();
    for (const auto& r : server.requests()) {
      list.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    }
    return reply(200, list);
  }

  Response add_script(const Request& q) {
    auto order = read_script(q.body);
    if (!order) return reply_error(422, "invalid", order.error());
    server.script(std::move(order->method), std::move(order->path), std::move(order->reply));
    return reply(200, json::object());
  }
};

Standin::Standin(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Standin::~Standin() = default;

Accounts& Standin::accounts() { return impl_->accounts; }

base::Status Standin::start(std::uint16_t port) {
  if (impl_->options.tls) {
    auto tls =
        impl_->server.use_tls(impl_->options.tls->certificate_pem, impl_->options.tls->key_pem);
    if (!tls) return tls;
  }
  impl_->channels.resume();
  return impl_->server.start(port);
}

void Standin::stop() {
  impl_->channels.halt();
  impl_->server.stop();
  impl_->channels.forget_connections();
}

std::uint16_t Standin::port() const { return impl_->server.port(); }

std::string Standin::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->server.tls() ? "https" : "http", port());
}

std::string Standin::issue_code() { return impl_->issue_code(); }

bool Standin::code_used(std::string_view code) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->codes.find(code);
  return it != impl_->codes.end() && it->second;
}

std::vector<Device> Standin::devices() const {
  std::vector<Device> list;
  {
    std::lock_guard lock(impl_->mu);
    list = impl_->devices;
  }
  for (auto& d : list) d.connected = impl_->channels.connected(d.id);
  return list;
}

std::string Standin::manifest_key() const { return impl_->keys.public_hex; }

std::string Standin::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       impl_->keys.secret_key.data());
  return signature;
}

std::vector<LoggedRequest> Standin::requests() const { return impl_->server.requests(); }

void Standin::clear_requests() { impl_->server.clear_requests(); }

void Standin::script(std::string method, std::string path, Scripted reply) {
  if (!impl_->server.script(std::move(method), std::move(path), std::move(reply))) {
    throw std::invalid_argument("paths under /standin/ cannot be scripted");
  }
}

void Standin::clear_scripts() { impl_->server.clear_scripts(); }

base::Status Standin::push(std::string_view device_id, std::string_view event,
                           std::string_view payload, std::string_view topic) {
  return impl_->channels.push(device_id, event, payload, topic);
}

base::Status Standin::send_raw(std::string_view device_id, std::string text, bool binary) {
  return impl_->channels.send_raw(device_id, std::move(text), binary);
}

base::Status Standin::drop(std::string_view device_id) { return impl_->channels.drop(device_id); }

base::Status Standin::close(std::string_view device_id, std::uint16_t code,
                            std::string_view reason) {
  return impl_->channels.close(device_id, code, reason);
}

base::Status Standin::script_reply(ReplyScript script) {
  return impl_->channels.script_reply(std::move(script));
}

void Standin::clear_reply_scripts() { impl_->channels.clear_reply_scripts(); }

ChannelState Standin::channel(std::string_view device_id) const {
  return impl_->channels.state(device_id);
}

bool Standin::wait_channel(std::string_view device_id,
                           const std::function<bool(const ChannelState&)>& until,
                           std::chrono::milliseconds timeout) const {
  return impl_->channels.wait(device_id, until, timeout);
}

bool Standin::wait_joined(std::string_view device_id, std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [](const ChannelState& s) { return s.joined; }, timeout);
}

bool Standin::wait_left(std::string_view device_id, std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [](const ChannelState& s) { return !s.joined; }, timeout);
}

bool Standin::wait_connections(std::string_view device_id, std::uint64_t count,
                               std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [count](const ChannelState& s) { return s.connections >= count; }, timeout);
}

bool Standin::wait_frames(std::string_view device_id, std::size_t count,
                          std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [count](const ChannelState& s) { return s.frames.size() >= count; }, timeout);
}

std::optional<ChannelFrame> Standin::wait_event(std::string_view device_id, std::string_view event,
                                                std::chrono::milliseconds timeout, std::size_t from,
                                                std::string_view topic) const {
  std::optional<ChannelFrame> found;
  wait_channel(
      device_id,
      [&](const ChannelState& s) {
        for (std::size_t i = from; i < s.frames.size(); ++i) {
          const auto& f = s.frames[i];
          if (f.problem.empty() && f.event == event && (topic.empty() || f.topic == topic)) {
            found = f;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace tarnwick::testing::standin
