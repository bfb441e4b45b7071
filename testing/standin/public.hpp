// The stand-in service's public quorls, memberships of devices in them, their
// chat offers, the streamed chat of the own and of public quorls, and the free
// chat with its daily allowance, in memory.
//
//   GET    /api/v1/public_quorls?q=TEXT            -> {"quorls": [PublicQuorl]}, names
//          holding TEXT (form-encoded, compared without ASCII case)
//   GET    /api/v1/public_quorls/P/models          -> {"models": [{"name"}], "allowance":
//          {"daily_limit", "used_today", "price"}}
//   PUT    /api/v1/public_quorls/P/members/D {"terms": "free"} -> {"memberships": [...]}
//   DELETE /api/v1/public_quorls/P/members/D       -> {"memberships": [...]}
//   GET    /api/v1/quorl_memberships               -> {"memberships": [{"device_id", "quorl",
//          "joined_at", "state"}]} of the account's devices
//   POST   /api/v1/quorls/Q/chat/completions        {"model", "messages", "stream"}
//   POST   /api/v1/public_quorls/P/chat/completions {..., "accept_price"}
//          -> an event stream ("data: {choices:[{delta:{content}}]}" lines, then
//          "data: [DONE]") echoing the last message word by word. The model's name
//          picks how it streams: one holding "slow" waits 40 ms before each piece,
//          "stall" stops after the first piece and holds the connection, "break"
//          cuts the connection before the end, "huge" sends a 1.5 MiB event first,
//          "odd" ends its lines with CR LF, LF and CR CR LF and adds event names,
//          comments and a line joined by a lone CR (skipped). A paid quorl wants
//          "accept_price" equal to its price (402 "price_not_accepted").
//   GET    /api/v1/chat                            -> {"enabled", "model", "daily_limit",
//          "used_today"}
//   POST   /api/v1/chat/messages {"messages"}      -> {"message": {"role", "content"},
//          "used_today", "daily_limit"}; 503 "chat_unavailable" when switched off,
//          429 "daily_limit" once the day's messages are used
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

class Accounts;
class Quorls;

struct PublicQuorlInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description{};
  bool paid = false;
  std::optional<std::uint32_t> computers{};
  std::optional<std::uint32_t> phones{};
  std::optional<bool> open_chat{};
  std::optional<std::uint64_t> chat_price{};
  std::vector<std::string> models{};
  std::optional<std::uint32_t> daily_limit{};
};

class Publics {
 public:
  static constexpr std::int64_t kFreeDailyLimit = 20;

  Publics(const Accounts& accounts, const Quorls& quorls);
  ~Publics();
  Publics(const Publics&) = delete;
  Publics& operator=(const Publics&) = delete;

  // Adds a public quorl, or replaces the one of the same id. Two are there
  // from the start: "open-lab" (free) and "paid-llamas" (250 a message).
  void add(PublicQuorlInfo quorl);
  // The next chat completion, of any quorl, answers 200 with this stream.
  void script_stream(Streamed stream);
  void set_free_chat(bool enabled, std::int64_t daily_limit = kFreeDailyLimit);
  std::int64_t free_used(std::string_view account_id) const;

  struct Impl;

 private:
  friend void add_public_routes(Router& router, Publics& publics);
  std::unique_ptr<Impl> impl_;
};

// One event of a streamed answer carrying `content` as its piece.
std::string chat_event(std::string_view content);

// `publics` must outlive the router.
void add_public_routes(Router& router, Publics& publics);

}  // namespace tarnwick::testing::standin
