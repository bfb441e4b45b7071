#include "desktop/src/update/check.hpp"

#include <mutex>

#include "base/http.hpp"

#ifndef TARNWICK_UPDATE_FEED
#define TARNWICK_UPDATE_FEED "https://tarnwick.app/downloads/desktop/latest.json"
#endif

namespace tarnwick::desktop::update {

namespace {

std::mutex feed_mu;
std::string feed_override;

}  // namespace

std::string feed_address() {
  std::lock_guard lock(feed_mu);
  return feed_override.empty() ? std::string(TARNWICK_UPDATE_FEED) : feed_override;
}

void replace_feed_address_for_tests(std::string address) {
  std::lock_guard lock(feed_mu);
  feed_override = std::move(address);
}

bool acceptable_address(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  for (const std::string_view loopback :
       {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:", "http://[::1]/",
        "http://localhost:", "http://localhost/"}) {
    if (url.starts_with(loopback)) return true;
  }
  return false;
}

CheckOutcome check(const base::Context& ctx, const Settings& settings, std::string_view current) {
  if (!acceptable_address(settings.feed)) return Refusal{"update_failed"};
  base::http::Client client({.connect_timeout = std::chrono::seconds(10),
                             .timeout = kFeedLimit,
                             .no_proxy = false,
                             .user_agent = "tarnwick-desktop/" + std::string(current)});
  const auto reply =
      client.send(ctx, {.url = settings.feed, .headers = {{"Accept", "application/json"}}});
  if (!reply) return Refusal{"update_network"};
  if (reply->status < 200 || reply->status > 299) return Refusal{"update_list"};
  auto read = read_feed(reply->body, current);
  if (auto* release = std::get_if<Release>(&read)) {
    if (!acceptable_address(release->url)) return Refusal{"update_failed"};
    return Found{std::move(*release), std::string(current), settings};
  }
  if (auto* refusal = std::get_if<Refusal>(&read)) return *refusal;
  return std::monostate{};
}

nlohmann::ordered_json available_json(const Found& found) {
  nlohmann::ordered_json out;
  out["version"] = found.release.version;
  out["current"] = found.current;
  const auto& notes = found.release.notes;
  const bool counts = notes && notes->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  out["notes"] = counts ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json();
  return out;
}

}  // namespace tarnwick::desktop::update
