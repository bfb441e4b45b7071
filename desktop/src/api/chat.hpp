// Asking a chat model: the message record the commands send, the reader of the
// service's server-sent event stream, and the streamed request itself
// (`chat_stream`), which hands each text piece on while the answer is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sse.hpp"
#include "desktop/src/api/api.hpp"

namespace tarnwick::desktop::api {

struct Message {
  std::string role;
  std::string content;
  bool operator==(const Message&) const = default;

  static constexpr auto fields() {
    return record::table("Message", record::required("role", &Message::role),
                         record::required("content", &Message::content));
  }
};

enum class MessageField { role, content, ignore };
// Which field a key names: exactly "role" or "content", else ignore.
MessageField message_field_index(std::string_view key);

// [{"content", "role"}...]: members ordered by key, as the service's chat
// requests carry them.
nlohmann::json messages_to_json(const std::vector<Message>& messages);

// GET /chat
struct ChatStatus {
  bool enabled = false;
  std::optional<std::string> model;
  std::int64_t daily_limit = 0;
  std::int64_t used_today = 0;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("ChatStatus", r::defaulted("enabled", &ChatStatus::enabled),
                    r::optional("model", &ChatStatus::model),
                    r::defaulted("daily_limit", &ChatStatus::daily_limit),
                    r::defaulted("used_today", &ChatStatus::used_today))
        .optional_tail();
  }
};

// POST /chat/messages
struct ChatAnswer {
  Message message;
  std::int64_t used_today = 0;
  std::int64_t daily_limit = 0;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("ChatAnswer", r::required("message", &ChatAnswer::message),
                    r::defaulted("used_today", &ChatAnswer::used_today),
                    r::defaulted("daily_limit", &ChatAnswer::daily_limit));
  }
};

// A public quorl to ask in place of the own one.
struct Guest {
  std::string quorl_id;
  std::uint64_t accept_price = 0;

  static constexpr auto fields() {
    return record::table("Guest", record::required("quorl_id", &Guest::quorl_id),
                         record::required("accept_price", &Guest::accept_price));
  }
};

// Splits an event stream into its text pieces as chunks arrive. Lines end at a
// line feed (a carriage return is no line end); only "data:" lines count.
class EventReader {
 public:
  static constexpr std::uint64_t kMaxTotal = 16u << 20;
  static constexpr std::size_t kMaxLine = 1u << 20;

  enum class End { none, done, error, too_long };
  struct Split {
    std::vector<std::string> pieces;  // in order, before `end`
    End end = End::none;
  };

  // The pieces a chunk completes, and whether the stream ended with it. After
  // an end the reader takes nothing more.
  Split feed(std::string_view chunk);

 private:
  base::sse::Lines lines_{{.held = kMaxLine}};
  std::uint64_t total_ = 0;
  bool ended_ = false;
};

struct ChatStreamLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(660)};
};

struct ChatAsk {
  std::string route{};  // "quorls" or "public_quorls"
  std::string quorl_id{};
  std::string model{};
  std::vector<Message> messages{};
  std::optional<std::uint64_t> price{};  // sent only when given and not 0
};

// A stop that the ask listens for: `listen` registers a callback and gives a
// function that unregisters it.
using StopListen = std::function<std::function<void()>(std::function<void()> on_stop)>;

// Sends the question and reads the answer, handing each piece to `piece` in
// order. True when a stop ended it, false when the answer ended normally; or
// "invalid", "network", the service's failure, or "broken_off". Blocks: run it
// on the blocking pool.
std::expected<bool, Failure> chat_stream(const base::Context& ctx, const Service& service,
                                         std::string_view token, const ChatAsk& ask,
                                         const StopListen& listen,
                                         const std::function<void(const std::string&)>& piece,
                                         const ChatStreamLimits& limits = {});

}  // namespace tarnwick::desktop::api
