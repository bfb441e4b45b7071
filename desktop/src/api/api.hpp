// The desktop's one client of the service's HTTP JSON API: its settings, the
// send-and-decode step every endpoint operation goes through, the reading of
// error replies, and the rules for identifiers put into request paths.
//
// Sending blocks the calling thread (libcurl), so commands that use it run on
// the runtime's blocking pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/http.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/record/record.hpp"

namespace tarnwick::desktop::api {

// 10 s to connect, 30 s for a whole request, the user agent; redirects are
// never followed and the environment's proxy settings apply (base/http).
base::http::Options service_client_options();

// The API base and the one client, shared by every command.
struct Service {
  std::string base;  // "{server}/api/v1"
  std::shared_ptr<const base::http::Client> client;

  std::string url(std::string_view path) const { return base + std::string(path); }
};

Service make_service(std::string base, base::http::Options options = service_client_options());

// The body of the service's error replies.
struct ErrorBody {
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_ms;

  static constexpr auto fields() {
    return record::table("ErrorBody", record::optional("error", &ErrorBody::error),
                         record::optional("retry_ms", &ErrorBody::retry_ms));
  }
};

struct ApiRequest {
  std::string method = "GET";
  std::string url{};                                   // the full address
  std::optional<Json> body{};                          // sent as application/json
  std::optional<std::chrono::milliseconds> timeout{};  // replaces the 30 s limit
  bool unread_2xx = false;  // a 2xx reply ends at its headers: its body is never read
};

// A reply whose status line arrived.
struct Reply {
  std::uint16_t status = 0;
  std::string body{};
  bool body_whole = true;  // false: the connection or a time limit ended the body
};

// How a 2xx body is read.
enum class BodyForm {
  // Invalid UTF-8 replaced, Unicode white space trimmed, empty read as null.
  standard,
  // The bytes as they came; only JSON's own white space around the value.
  direct,
};

// A token comes from the service and goes into a header: a line break in it
// would add headers, a NUL would cut it (here or in the credential store).
bool bearer_safe(std::string_view token);

// Sends `request`, with `token` as bearer credential when given. "network"
// exactly when no status line arrived (also for a token that would break
// the header: it is never sent). The transport's own text is dropped.
std::expected<Reply, Failure> api_send(const base::Context& ctx, const Service& service,
                                       const ApiRequest& request,
                                       std::optional<std::string_view> token);

// The failure a reply outside 2xx stands for.
Failure api_error_body(const Reply& reply);

// The standard form's text of a body.
std::string standard_text(std::string_view body);

// A reply read as R: a 2xx body by `form` ("bad_answer" with status 0 when it
// does not fit), anything else through api_error_body.
template <class R>
std::expected<R, Failure> api_decode(const Reply& reply, BodyForm form = BodyForm::standard) {
  if (reply.status < 200 || reply.status > 299) return std::unexpected(api_error_body(reply));
  if (!reply.body_whole) return std::unexpected(Failure::of("bad_answer"));
  auto read = form == BodyForm::standard ? record::read<R>(standard_text(reply.body))
                                         : record::read<R>(reply.body);
  if (!read) return std::unexpected(Failure::of("bad_answer"));
  return std::move(*read);
}

// The send-and-decode step. R = nlohmann::json accepts any value, null (an
// empty body) included, for calls whose answer is only success.
template <class R>
std::expected<R, Failure> api_send_decode(const base::Context& ctx, const Service& service,
                                          const ApiRequest& request,
                                          std::optional<std::string_view> token,
                                          BodyForm form = BodyForm::standard) {
  auto reply = api_send(ctx, service, request, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return api_decode<R>(*reply, form);
}

// The API base without every trailing "/api/v1": the server as the user set it.
std::string server_of_base(std::string_view base);

// 1 to 64 bytes of ASCII letters, digits and "-".
bool id_check(std::string_view text);
// 1 to 100 bytes of ASCII letters, digits and "-.:@_", but not "." or "..".
bool model_name_check(std::string_view text);

}  // namespace tarnwick::desktop::api
