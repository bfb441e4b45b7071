#include "testing/standin/state.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/secret.hpp"

namespace tarnwick::testing::standin {

namespace {

// Codes leave out 0/O and 1/I so a person can read one aloud.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kCodeAlphabet.size() == 32);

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

}  // namespace

State::State(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::string State::issue_code() {
  std::lock_guard lock(mu_);
  std::string code;
  do {
    code = new_code();
  } while (codes_.contains(code));
  codes_.emplace(code, false);
  return code;
}

bool State::code_used(std::string_view code) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  return it != codes_.end() && it->second;
}

bool State::enroll(std::string_view code, const Device& device) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end() || it->second) return false;
  it->second = true;
  devices_.push_back(device);
  device_codes_[device.id] = std::string(code);
  return true;
}

std::optional<std::string> State::code_of(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = device_codes_.find(device_id);
  if (it == device_codes_.end()) return std::nullopt;
  return it->second;
}

bool State::remove_device(std::string_view device_id) {
  std::lock_guard lock(mu_);
  const auto gone = std::erase_if(devices_, [&](const Device& d) { return d.id == device_id; });
  return gone > 0;
}

std::vector<Device> State::devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

bool State::known(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const Device& d) { return d.id == device_id; });
}

std::optional<std::string> State::device_for_token(std::string_view token) const {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (base::same_secret(d.token, token)) return d.id;
  }
  return std::nullopt;
}

}  // namespace tarnwick::testing::standin
