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

#include "testing/standin/router.hpp"
#include "testing/standin/server.hpp"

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

}  // namespace

struct Standin::Impl {
  Options options;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::string public_key_hex;

  mutable std::mutex mu;
  std::map<std::string, bool, std::less<>> codes;  // code -> used
  std::vector<Device> devices;
  std::map<std::string, std::deque<Clock::time_point>> failures;  // per peer address

  Server server;

  explicit Impl(Options o) : options(std::move(o)), server(routes()) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    if (!options.now) options.now = [] { return Clock::now(); };
    crypto_sign_keypair(public_key.data(), secret_key.data());
    public_key_hex.resize(public_key.size() * 2 + 1);
    sodium_bin2hex(public_key_hex.data(), public_key_hex.size(), public_key.data(),
                   public_key.size());
    public_key_hex.pop_back();
  }

  ~Impl() {
    server.stop();
    sodium_memzero(secret_key.data(), secret_key.size());
  }

  Router routes() {
    Router r;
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
    return r;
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
                       {"manifest_key", public_key_hex}});
  }

  Response list_devices() {
    std::lock_guard lock(mu);
    json list = json::array();
    for (const auto& d : devices) {
      list.push_back({{"id", d.id},
                      {"name", d.name},
                      {"platform", d.platform},
                      {"hardware_id", d.hardware_id},
                      {"connected", d.connected}});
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

base::Status Standin::start(std::uint16_t port) { return impl_->server.start(port); }

void Standin::stop() { impl_->server.stop(); }

std::uint16_t Standin::port() const { return impl_->server.port(); }

std::string Standin::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string Standin::issue_code() { return impl_->issue_code(); }

bool Standin::code_used(std::string_view code) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->codes.find(code);
  return it != impl_->codes.end() && it->second;
}

std::vector<Device> Standin::devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->devices;
}

std::string Standin::manifest_key() const { return impl_->public_key_hex; }

std::string Standin::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       impl_->secret_key.data());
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

}  // namespace tarnwick::testing::standin
