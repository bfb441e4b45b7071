// One update check: fetch the release feed and tell whether it offers a newer
// release for this platform.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.hpp"
#include "base/http.hpp"
#include "desktop/src/update/feed.hpp"

namespace tarnwick::desktop::update {

// The limit of the feed request; the package download has a stall limit.
inline constexpr std::chrono::seconds kFeedLimit{30};
inline constexpr std::chrono::seconds kStallLimit{60};
// Redirects followed for the feed and for the package.
inline constexpr int kRedirects = 5;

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

// Sends `request` (a GET) and follows up to kRedirects redirects, to any
// host but each to an address acceptable_address takes. The last reply, or
// "update_failed" (an address refused), "update_network" (no reply, too many
// redirects).
std::variant<base::http::Response, Refusal> get_following(const base::Context& ctx,
                                                          const base::http::Client& client,
                                                          base::http::Request request);

CheckOutcome check(const base::Context& ctx, const Settings& settings, std::string_view current);

// {"version", "current", "notes"}: notes null unless they hold more than
// white space, and then exactly as the feed gives them.
nlohmann::ordered_json available_json(const Found& found);

}  // namespace tarnwick::desktop::update
