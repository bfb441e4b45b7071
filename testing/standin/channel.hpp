// The device WebSocket of the stand-in: Phoenix channels v2 frames, the
// "phoenix" heartbeat, the device topic and its replies, and the test hooks
// that push, cut, close, hold replies back and wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "testing/standin/standin.hpp"
#include "testing/standin/upgrade.hpp"

namespace tarnwick::testing::standin {

inline constexpr std::string_view kDeviceSocketPath = "/device/websocket";
// The longest message the stand-in reads from a device.
inline constexpr std::size_t kChannelReadLimit = 1 << 20;

// The first frame with `event` at index `from` or later (on `topic` when it is
// not empty), or nullptr.
const ChannelFrame* find_event(const ChannelState& state, std::string_view event, std::size_t from,
                               std::string_view topic);

class Channels {
 public:
  struct Config {
    // The id of the device that holds `token`, or nullopt.
    std::function<std::optional<std::string>(std::string_view token)> device_for_token;
    std::string manifest_key;
    std::int64_t heartbeat_sec = 30;
  };

  explicit Channels(Config config);
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  UpgradeHandler handler();

  bool connected(std::string_view device_id) const;

  base::Status push(std::string_view device_id, std::string_view event, std::string_view payload,
                    std::string_view topic);
  base::Status send_raw(std::string_view device_id, std::string text, bool binary);
  base::Status drop(std::string_view device_id);
  base::Status close(std::string_view device_id, std::uint16_t code, std::string_view reason);

  base::Status script_reply(ReplyScript script);
  void clear_reply_scripts();

  ChannelState state(std::string_view device_id) const;
  // The number of messages in the device's log, and its newest frame with
  // `event` at index `from` or later, without copying the log.
  std::size_t frame_count(std::string_view device_id) const;
  std::optional<ChannelFrame> last_event(std::string_view device_id, std::string_view event,
                                         std::size_t from) const;
  bool wait(std::string_view device_id, const std::function<bool(const ChannelState&)>& until,
            std::chrono::milliseconds timeout) const;

  // The server is stopping: every wait ends at once, and new ones fail,
  // until resume().
  void halt();
  // The server stopped: its connections are gone.
  void forget_connections();
  void resume();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::standin
