#include "testing/standin/enrollment.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/secret.hpp"
#include "testing/standin/body.hpp"
#include "testing/standin/router.hpp"
#include "testing/standin/state.hpp"

namespace tarnwick::testing::standin {

namespace {

using nlohmann::json;

constexpr std::string_view kTokenPrefix = "twd_";
constexpr std::size_t kMaxFailures = 5;
constexpr auto kFailureWindow = std::chrono::seconds(60);

struct Enrollment {
  State& state;
  // Held for a whole redemption, so that tries from one address count in turn.
  std::mutex mu;
  std::map<std::string, std::deque<Clock::time_point>> failures;  // per peer address

  Response redeem(const Request& q) {
    std::lock_guard lock(mu);
    // Only wrong codes count: they are what a guesser produces.
    auto now = state.now();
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

    device.id = "dev-" + base::random_hex(8);
    device.token = std::string(kTokenPrefix) + base::random_base64url(32);
    if (!state.enroll(code, device)) {
      tries.push_back(now);
      return reply_error(404, "not_found", "unknown, used or expired code");
    }
    return reply(200, {{"device", {{"id", device.id}, {"name", device.name}}},
                       {"device_token", device.token},
                       {"manifest_key", state.keys().public_hex()}});
  }
};

}  // namespace

void add_enrollment_routes(Router& router, State& state) {
  auto enrollment = std::make_shared<Enrollment>(state);
  router.add("POST", "/api/v1/enrollment_codes/redeem",
             [enrollment](const Request& q) { return enrollment->redeem(q); });
}

}  // namespace tarnwick::testing::standin
