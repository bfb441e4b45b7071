#include "desktop/src/api/api.hpp"

#include "base/text.hpp"
#include "tarnwick_version.hpp"

namespace tarnwick::desktop::api {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool bearer_safe(std::string_view token) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

base::http::Options service_client_options() {
  base::http::Options o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(30);
  o.no_proxy = false;
  o.user_agent = std::string("tarnwick-desktop/") + kDesktopVersion;
  return o;
}

Service make_service(std::string base, base::http::Options options) {
  return Service{std::move(base), std::make_shared<const base::http::Client>(std::move(options))};
}

std::expected<Reply, Failure> api_send(const base::Context& ctx, const Service& service,
                                       const ApiRequest& request,
                                       std::optional<std::string_view> token) {
  base::http::Request req;
  req.method = request.method;
  req.url = request.url;
  req.timeout = request.timeout;
  if (token) {
    if (!bearer_safe(*token)) return std::unexpected(Failure::of("network"));
    req.headers.push_back({"Authorization", "Bearer " + std::string(*token)});
  }
  if (request.body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = record::dump(*request.body);
  }
  if (request.unread_2xx) {
    req.end_at_headers = [](const base::http::Response& r) {
      return r.status >= 200 && r.status <= 299;
    };
  }
  std::optional<std::uint16_t> status;
  req.on_headers = [&status](const base::http::Response& r) {
    status = static_cast<std::uint16_t>(r.status);
  };

  auto sent = service.client->send(ctx, req);
  if (sent) return Reply{static_cast<std::uint16_t>(sent->status), std::move(sent->body), true};
  if (status) return Reply{*status, {}, false};
  const base::Error& err = sent.error();
  if (base::is(err, base::http::ErrNoResponse()) || base::is(err, base::ErrCanceled()) ||
      base::is(err, base::ErrDeadlineExceeded())) {
    return std::unexpected(Failure::of("network"));
  }
  // A status line came but its header block broke off: nothing usable arrived.
  return std::unexpected(Failure::of("bad_answer"));
}

Failure api_error_body(const Reply& reply) {
  Failure bad{"bad_answer", reply.status, std::nullopt};
  if (!reply.body_whole) return bad;
  auto body = record::read<ErrorBody>(reply.body);
  if (!body) return bad;
  bad.retry_ms = body->retry_ms;
  if (!body->error) return bad;
  return Failure{*body->error, reply.status, body->retry_ms};
}

std::string standard_text(std::string_view body) {
  const std::string decoded = base::decode_lossy(body);
  const std::string_view trimmed = base::trim_space(decoded);
  return trimmed.empty() ? std::string("null") : std::string(trimmed);
}

std::string server_of_base(std::string_view base) {
  constexpr std::string_view kSuffix = "/api/v1";
  while (base.ends_with(kSuffix)) base.remove_suffix(kSuffix.size());
  return std::string(base);
}

bool id_check(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool model_name_check(std::string_view text) {
  if (text.empty() || text.size() > 100 || text == "." || text == "..") return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && std::string_view("-.:@_").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace tarnwick::desktop::api
