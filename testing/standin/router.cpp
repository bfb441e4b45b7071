#include "testing/standin/router.hpp"

#include <strings.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarnwick::testing::standin {

std::string find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

Response reply(int status, const nlohmann::json& body) {
  return Response{status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Response reply_error(int status, std::string_view code, std::string_view detail) {
  return reply(status, {{"error", code}, {"detail", detail}});
}

Response reply_not_found() { return reply(404, {{"error", "not_found"}}); }

void Router::add(std::string method, std::string path, Handler handler) {
  exact_[{std::move(method), std::move(path)}] = Route{std::move(handler), false};
}

void Router::add_waiting(std::string method, std::string path, Handler handler) {
  exact_[{std::move(method), std::move(path)}] = Route{std::move(handler), true};
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  prefixes_.push_back({{std::move(method), std::move(prefix)}, Route{std::move(handler), false}});
  // Longest first, so the first match is the most specific one.
  std::stable_sort(prefixes_.begin(), prefixes_.end(), [](const auto& a, const auto& b) {
    return a.first.second.size() > b.first.second.size();
  });
}

void Router::add_pattern(std::string method, std::string pattern, Handler handler) {
  patterns_.push_back({{std::move(method), std::move(pattern)}, Route{std::move(handler), false}});
}

void Router::add_pattern_waiting(std::string method, std::string pattern, Handler handler) {
  patterns_.push_back({{std::move(method), std::move(pattern)}, Route{std::move(handler), true}});
}

namespace {

// The "*" segments of `path` joined by "/", when it fits `pattern`.
bool fits(std::string_view pattern, std::string_view path, std::string* rest) {
  std::string out;
  for (;;) {
    const std::size_t p = pattern.find('/');
    const std::size_t q = path.find('/');
    const std::string_view want = pattern.substr(0, p);
    const std::string_view got = path.substr(0, q);
    if (want == "*") {
      if (got.empty()) return false;
      if (!out.empty()) out += '/';
      out += got;
    } else if (want != got) {
      return false;
    }
    if (p == std::string_view::npos || q == std::string_view::npos) {
      if (p != q) return false;
      *rest = std::move(out);
      return true;
    }
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
}

}  // namespace

const Route* Router::find(std::string_view method, std::string_view path, std::string* rest) const {
  if (auto it = exact_.find(std::pair{std::string(method), std::string(path)});
      it != exact_.end()) {
    rest->clear();
    return &it->second;
  }
  for (const auto& [key, route] : patterns_) {
    if (key.first == method && fits(key.second, path, rest)) return &route;
  }
  for (const auto& [key, route] : prefixes_) {
    if (key.first == method && path.starts_with(key.second)) {
      *rest = std::string(path.substr(key.second.size()));
      return &route;
    }
  }
  return nullptr;
}

void Router::allow_bodies(std::string prefix, std::size_t limit) {
  body_limits_.emplace_back(std::move(prefix), limit);
}

std::size_t Router::body_limit(std::string_view path, std::size_t usual) const {
  for (const auto& [prefix, limit] : body_limits_) {
    if (path.starts_with(prefix)) return limit;
  }
  return usual;
}

std::size_t Router::largest_body(std::size_t usual) const {
  for (const auto& [prefix, limit] : body_limits_) usual = std::max(usual, limit);
  return usual;
}

}  // namespace tarnwick::testing::standin
