// One update check: fetch the release feed and tell whether it offers a newer
// release for this platform.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.hpp"
#include "desktop/src/update/feed.hpp"

namespace tarnwick::desktop::update {

// The limit of the feed request; the package download has a stall limit.
inline constexpr std::chrono::seconds kFeedLimit{30};
inline constexpr std::chrono::seconds kStallLimit{60};

// What a check ran with; an install later uses the same.
struct Settings {
  std::string key{};   // base64 of the minisign public-key file
  std::string feed{};  // the release feed's address
};

struct Found {
  Release release{};
  std::string current{};
  Settings settings{};
};

using CheckOutcome = std::variant<std::monostate, Found, Refusal>;

// The built-in feed address, unless a test replaced it.
std::string feed_address();
// Replaces the feed address for this process (tests only); empty restores it.
void replace_feed_address_for_tests(std::string address);

// Secure addresses only; plain http only to a loopback host.
bool acceptable_address(std::string_view url);

CheckOutcome check(const base::Context& ctx, const Settings& settings, std::string_view current);

// {"version", "current", "notes"}: notes null unless they hold more than
// white space, and then exactly as the feed gives them.
nlohmann::ordered_json available_json(const Found& found);

}  // namespace tarnwick::desktop::update
