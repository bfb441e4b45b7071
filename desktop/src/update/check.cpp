#include "desktop/src/update/check.hpp"

#include <boost/url.hpp>
#include <mutex>

#include "base/http.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

#ifndef TARNWICK_UPDATE_FEED
#define TARNWICK_UPDATE_FEED "https://tarnwick.net/downloads/desktop/latest.json"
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
  // Read as the client dials it: no user information, and plain http only to
  // this computer.
  const auto address = base::web_address(url);
  if (!address || address->user_info) return false;
  return address->https || address->host == "127.0.0.1" || address->host == "::1" ||
         address->host == "localhost";
}

std::variant<base::http::Response, Refusal> get_following(const base::Context& ctx,
                                                          const base::http::Client& client,
                                                          base::http::Request request) {
  const auto redirect = [](int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  };
  // A redirect's own body is never handed on: the transfer ends at its headers.
  request.end_at_headers = [&redirect](const base::http::Response& r) {
    return redirect(r.status) && r.header("Location").has_value();
  };
  for (int hop = 0;; ++hop) {
    if (!acceptable_address(request.url)) return Refusal{"update_failed"};
    auto reply = client.send(ctx, request);
    if (!reply) return Refusal{"update_network"};
    const auto location = reply->header("Location");
    if (!redirect(reply->status) || !location) return std::move(*reply);
    if (hop == kRedirects) return Refusal{"update_network"};
    const auto from = base::parse_absolute_uri(request.url);
    const auto ref = base::parse_uri_reference(*location);
    boost::urls::url next;
    if (!from || !ref || !boost::urls::resolve(*from, *ref, next)) return Refusal{"update_failed"};
    next.remove_fragment();
    request.url = std::string(next.buffer());
  }
}

CheckOutcome check(const base::Context& ctx, const Settings& settings, std::string_view current) {
  base::http::Client client({.connect_timeout = std::chrono::seconds(10),
                             .timeout = kFeedLimit,
                             .no_proxy = false,
                             .user_agent = "tarnwick-desktop/" + std::string(current)});
  auto sent = get_following(ctx, client,
                            {.url = settings.feed, .headers = {{"Accept", "application/json"}}});
  if (auto* refusal = std::get_if<Refusal>(&sent)) return *refusal;
  const auto* reply = &std::get<base::http::Response>(sent);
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
  // Unicode's white space, no-break and ideographic spaces included.
  const bool counts = notes && !base::trim_space(*notes).empty();
  out["notes"] = counts ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json();
  return out;
}

}  // namespace tarnwick::desktop::update
