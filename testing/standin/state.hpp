// What the stand-in service's areas share: its clock, its signing key, the
// enrolment codes and the enrolled devices. Every call is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/standin/keys.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::testing::standin {

class State {
 public:
  // `now` empty means the steady clock.
  explicit State(std::function<Clock::time_point()> now);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Clock::time_point now() const { return now_(); }
  const Keys& keys() const { return keys_; }

  // A fresh one-time enrolment code, "TW-XXXX-XXXX-XXXX".
  std::string issue_code();
  bool code_used(std::string_view code) const;
  // Spends `code` on `device` and keeps the device; false, with nothing
  // changed, when the code is unknown or used.
  bool enroll(std::string_view code, const Device& device);

  // Every enrolled device, in order; `connected` is left false.
  std::vector<Device> devices() const;
  bool known(std::string_view device_id) const;
  // The code a device was enrolled with, or nullopt.
  std::optional<std::string> code_of(std::string_view device_id) const;
  // Takes the device off: its token no longer opens the device WebSocket.
  // False when it is unknown.
  bool remove_device(std::string_view device_id);
  // The id of the device that holds `token`, or nullopt.
  std::optional<std::string> device_for_token(std::string_view token) const;

 private:
  std::function<Clock::time_point()> now_;
  Keys keys_;

  mutable std::mutex mu_;
  std::map<std::string, bool, std::less<>> codes_;  // code -> used
  std::vector<Device> devices_;
  std::map<std::string, std::string, std::less<>> device_codes_;  // device id -> code
};

}  // namespace tarnwick::testing::standin
